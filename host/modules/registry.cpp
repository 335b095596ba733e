/*
 * Takes handler tables from shared libraries and answers lookups against them. Load collects a
 * module's rows in a local map and merges them into handlers_ only when the whole table has
 * passed, so a rejected module leaves the registry as it was. The handlers point into the loaded
 * libraries, so they are valid only while the registry lives.
 */
#include "modules/registry.h"

#include <dlfcn.h>

namespace {

// All four fields must be empty; a row with only some of them missing is malformed, not the end.
bool IsEnd(const APITableEntry& row) {
    return row.api == nullptr && row.version == 0 && row.method == nullptr &&
           row.handler == nullptr;
}

}  // namespace

ModuleRegistry::~ModuleRegistry() {
    for (const auto& module : modules_) {
        dlclose(module->handle);
    }
}

bool ModuleRegistry::Load(const std::string& path, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        error = "cannot load module " + path + ": " + dlerror();
        return false;
    }
    using GetTable = const APITableEntry* (*)();
    auto getTable = reinterpret_cast<GetTable>(dlsym(handle, "GetAPITable"));
    const APITableEntry* table = getTable != nullptr ? getTable() : nullptr;
    if (table == nullptr) {
        error = "module " + path + " has no GetAPITable, or it gave no table";
        dlclose(handle);
        return false;
    }

    auto module = std::make_unique<Module>();
    module->path = path;
    module->handle = handle;
    std::map<Key, Handler> rows;
    for (size_t index = 0;; ++index) {
        // Checked before the row is read, so the end row may sit at index 1023 at the latest.
        if (index == kMaxRows) {
            error = "module " + path + ": table has no end within " + std::to_string(kMaxRows) +
                    " rows";
            break;
        }
        const APITableEntry& row = table[index];
        if (IsEnd(row)) {
            break;
        }
        const std::string where = "module " + path + ", row " + std::to_string(index + 1);
        if (row.api == nullptr || row.method == nullptr || row.handler == nullptr) {
            error = where + ": the row lacks its API, method or handler";
            break;
        }
        // The key copies the strings, so it doesn't depend on the module's memory.
        const Key key{row.api, row.version, row.method};
        const std::string name = std::string(row.api) + " version " + std::to_string(row.version) +
                                 " method " + row.method;
        // rows catches a repeat within this table, handlers_ one from a module loaded earlier.
        if (rows.count(key) != 0 || handlers_.count(key) != 0) {
            error = where + ": " + name + " is already served";
            break;
        }
        // The size before push_back is the index this module will get: 2 when two are loaded
        // already.
        rows[key] = Handler{row.handler, modules_.size()};
    }
    // Text in error is the sign of failure here, so error has to be empty on entry.
    if (!error.empty()) {
        dlclose(handle);
        return false;
    }
    handlers_.insert(rows.begin(), rows.end());
    modules_.push_back(std::move(module));
    return true;
}

ModuleRegistry::Found ModuleRegistry::Find(const std::string& api, int version,
                                           const std::string& method, Handler& handler) const {
    const auto found = handlers_.find(Key{api, version, method});
    if (found != handlers_.end()) {
        handler = found->second;
        return Found::Yes;
    }
    // Only a miss pays for this scan, which finds how much of the request matched. If only version
    // 1 of an API is served, asking for version 2 gives NoVersion, and an unknown method of
    // version 1 gives NoMethod.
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
    for (const auto& entry : handlers_) {
        served.push_back(std::get<0>(entry.first) + " " + std::to_string(std::get<1>(entry.first)) +
                         " " + std::get<2>(entry.first));
    }
    return served;
}
