/*
 * Opens the built module on the first call of Module() and keeps it for the rest of the program.
 * Load() resolves GetAPITable, copies rows until IsEnd() matches and picks the two handlers by
 * method name. A failed step ends in Fail(), which aborts, so no caller gets a LoadedModule
 * without both handlers.
 */
#include "loaded_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsEnd(const APITableEntry& row) {
    return row.api == nullptr && row.version == 0 && row.method == nullptr &&
           row.handler == nullptr;
}

[[noreturn]] void Fail(const char* what, const char* detail) {
    fprintf(stderr, "cannot use module %s: %s %s\n", MODULE_PATH, what, detail ? detail : "");
    abort();
}

LoadedModule Load() {
    LoadedModule module;
    // RTLD_NOW resolves the module's functions here, so an undefined one fails the load and not a
    // later test.
    module.handle = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module.handle == nullptr) {
        Fail("dlopen:", dlerror());
    }
    using GetTable = const APITableEntry* (*)();
    auto getTable = reinterpret_cast<GetTable>(dlsym(module.handle, "GetAPITable"));
    if (getTable == nullptr) {
        Fail("no GetAPITable:", dlerror());
    }
    module.table = getTable();
    for (const APITableEntry* row = module.table; !IsEnd(*row); ++row) {
        module.rows.push_back(*row);
        if (strcmp(row->method, "get") == 0) {
            module.get = row->handler;
        } else if (strcmp(row->method, "set") == 0) {
            module.set = row->handler;
        }
    }
    if (module.get == nullptr || module.set == nullptr) {
        Fail("table lacks a row:", "get or set");
    }
    return module;
}

}  // namespace

const LoadedModule& Module() {
    static const LoadedModule module = Load();
    return module;
}
