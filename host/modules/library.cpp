/*
 * Opens a module with dlopen, takes the table that its GetAPITable returns and checks it row by
 * row. Load copies the descriptive fields into rows_ and the handler pointers into handlers_ at
 * the same index, and keeps the handle only when the whole table passed. The handlers point into
 * the loaded module, so this object has to outlive every call through them.
 */
#include "modules/library.h"

#include <dlfcn.h>

#include <set>
#include <tuple>

namespace {

// All four fields have to be zero: a row with only some of its pointers null is malformed, not the
// end.
bool IsEnd(const APITableEntry& row) {
    return row.api == nullptr && row.version == 0 && row.method == nullptr &&
           row.handler == nullptr;
}

}  // namespace

ModuleLibrary::~ModuleLibrary() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

bool ModuleLibrary::Load(const std::string& path, std::string& error) {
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
    std::set<std::tuple<std::string, int, std::string>> served;
    for (size_t index = 0;; ++index) {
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
        if (!served.emplace(row.api, row.version, row.method).second) {
            error = where + ": " + std::string(row.api) + " version " +
                    std::to_string(row.version) + " method " + row.method + " is already served";
            break;
        }
        // The number counts from 1, while Rows() and Handler() index from 0: the first row has
        // number 1 and is Handler(0).
        rows_.push_back(
            ModuleRow{row.api, row.version, row.method, static_cast<uint32_t>(index + 1)});
        handlers_.push_back(row.handler);
    }
    // The loop reports failure through error alone, so error has to be empty on entry. Its text is
    // a copy and outlasts the dlclose.
    if (!error.empty()) {
        rows_.clear();
        handlers_.clear();
        dlclose(handle);
        return false;
    }
    handle_ = handle;
    return true;
}
