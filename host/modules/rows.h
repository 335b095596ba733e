// What a module's table serves, as its process reports it: the rows, without their handlers.
#pragma once

#include <cstdint>
#include <string>

struct ModuleRow {
    std::string api;
    int32_t version = 0;
    std::string method;
    uint32_t number = 0;  // the row's place in the module's table, from 1

    bool operator==(const ModuleRow& other) const {
        return api == other.api && version == other.version && method == other.method &&
               number == other.number;
    }
};
