// The web API modules that the host serves: loaded with dlopen, their tables read up to the
// all-zero row, and each API, version and method mapped to its handler.
#pragma once

#include <vexa/webapi.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class ModuleRegistry {
public:
    static constexpr size_t kMaxRows = 1024;

    struct Handler {
        APIHandler call;
        size_t module;  // which of the loaded modules serves it, from 0
    };

    enum class Found { Yes, NoApi, NoVersion, NoMethod };

    ModuleRegistry() = default;
    ~ModuleRegistry();
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // Loads a module and adds its rows. False with error set, naming the file and the row, when
    // it can't be loaded, has no table, a table over kMaxRows rows, a malformed row, or a row
    // that another row already serves.
    bool Load(const std::string& path, std::string& error);

    Found Find(const std::string& api, int version, const std::string& method,
               Handler& handler) const;

    size_t Modules() const { return modules_.size(); }
    const std::string& Path(size_t module) const { return modules_[module]->path; }

    // "API version method" for each row served, for the start-up message.
    std::vector<std::string> Describe() const;

private:
    using Key = std::tuple<std::string, int, std::string>;
    struct Module {
        std::string path;
        void* handle;
    };
    std::vector<std::unique_ptr<Module>> modules_;
    std::map<Key, Handler> handlers_;
};
