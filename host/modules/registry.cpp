/*
 * Keeps one map from API, version and method to the module and row that serve it, filled by Add
 * and searched by Find. Modules are numbered from 0 in the order of successful Add calls, and the
 * same number indexes their paths.
 */
#include "modules/registry.h"

bool ModuleRegistry::Add(const std::string& path, const std::vector<ModuleRow>& rows,
                         std::string& error) {
    // Collected apart first, so that a clash at a later row leaves the registry as it was.
    std::map<Key, Handler> added;
    for (size_t index = 0; index < rows.size(); ++index) {
        const ModuleRow& row = rows[index];
        const Key key{row.api, row.version, row.method};
        if (handlers_.count(key) != 0) {
            error = "module " + path + ", row " + std::to_string(row.number) + ": " + row.api +
                    " version " + std::to_string(row.version) + " method " + row.method +
                    " is already served";
            return false;
        }
        added[key] = Handler{paths_.size(), index};
    }
    handlers_.insert(added.begin(), added.end());
    paths_.push_back(path);
    return true;
}

ModuleRegistry::Found ModuleRegistry::Find(const std::string& api, int version,
                                           const std::string& method, Handler& handler) const {
    const auto found = handlers_.find(Key{api, version, method});
    if (found != handlers_.end()) {
        handler = found->second;
        return Found::Yes;
    }
    // A miss scans all rows to name the first part that is unknown, and leaves handler untouched.
    // With only "A 1 get" served, "B 1 get" gives NoApi, "A 2 get" NoVersion and "A 1 set"
    // NoMethod.
    bool apiKnown = false;
    bool versionKnown = false;
    for (const auto& entry : handlers_) {
        if (std::get<0>(entry.first) == api) {
            apiKnown = true;
            versionKnown = versionKnown || std::get<1>(entry.first) == version;
        }
    }
    return !apiKnown ? Found::NoApi : !versionKnown ? Found::NoVersion : Found::NoMethod;
}

std::vector<std::string> ModuleRegistry::Describe() const {
    std::vector<std::string> served;
    // The map's key order sorts the list by API, then version as a number, then method.
    for (const auto& entry : handlers_) {
        served.push_back(std::get<0>(entry.first) + " " + std::to_string(std::get<1>(entry.first)) +
                         " " + std::get<2>(entry.first));
    }
    return served;
}
