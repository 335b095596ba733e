// Reads what a built ELF shared object exports: its defined dynamic symbols, and whether it
// needs text relocations.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct ElfExports {
    bool ok = false;
    std::string error;
    bool is32Bit = false;
    bool sharedObject = false;                // ET_DYN
    bool textRelocations = false;             // DT_TEXTREL or DF_TEXTREL
    std::map<std::string, uint64_t> defined;  // defined dynamic symbol -> size in bytes
};

ElfExports ReadElfExports(const std::string& path);
