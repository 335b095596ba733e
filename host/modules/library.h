// One web API module as its own process loads it: opened with dlopen, its table read up to the
// all-zero row and checked.
#pragma once

#include <vexa/webapi.h>

#include <string>
#include <vector>

#include "modules/rows.h"

class ModuleLibrary {
public:
    static constexpr size_t kMaxRows = 1024;

    ModuleLibrary() = default;
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    // Loads the module. False with error set, naming the file and the row, when it can't be
    // loaded, has no table, a table over kMaxRows rows, a malformed row, or a row that another
    // of its rows already serves.
    bool Load(const std::string& path, std::string& error);

    // The rows in the table's order; a row's place in it is the number that calls name it by.
    const std::vector<ModuleRow>& Rows() const { return rows_; }
    APIHandler Handler(size_t row) const { return handlers_[row]; }

private:
    void* handle_ = nullptr;
    std::vector<ModuleRow> rows_;
    std::vector<APIHandler> handlers_;
};
