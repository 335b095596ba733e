// The rows that the host serves, as each module's process reported them: each API, version and
// method mapped to its module and to the row of that module's table.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "modules/rows.h"

class ModuleRegistry {
public:
    struct Handler {
        size_t module;  // which of the modules serves it, from 0
        size_t row;     // its place among the rows that module reported, from 0
    };

    enum class Found { Yes, NoApi, NoVersion, NoMethod };

    // Adds the rows of the next module, served from path. False with error set, naming the file
    // and the row, when another module already serves one of them.
    bool Add(const std::string& path, const std::vector<ModuleRow>& rows, std::string& error);

    Found Find(const std::string& api, int version, const std::string& method,
               Handler& handler) const;

    size_t Modules() const { return paths_.size(); }
    const std::string& Path(size_t module) const { return paths_[module]; }

    // "API version method" for each row served, for the start-up message.
    std::vector<std::string> Describe() const;

private:
    using Key = std::tuple<std::string, int, std::string>;
    std::vector<std::string> paths_;
    std::map<Key, Handler> handlers_;
};
