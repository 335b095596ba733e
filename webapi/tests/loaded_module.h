// The built module, loaded as a host loads it: dlopen, GetAPITable, rows up to the all-zero row.
#pragma once

#include <vexa/webapi.h>

#include <vector>

struct LoadedModule {
    void* handle = nullptr;
    const APITableEntry* table = nullptr;
    std::vector<APITableEntry> rows;  // the rows before the all-zero one
    APIHandler get = nullptr;
    APIHandler set = nullptr;
};

// Loads the module once per test program; fails the test program when it can't.
const LoadedModule& Module();
