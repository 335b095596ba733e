/*
 * Loads a whole ELF file into memory and walks its section headers to collect the defined dynamic
 * symbols with their sizes and to notice text relocations. ReadElfExports checks the magic, the
 * class and the header size, then runs one template with either the 32-bit or the 64-bit
 * structures. The template fills the result as it goes and sets ok only at the end of the walk, so
 * a result with an error may hold partial data.
 */
#include "elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

template <typename Ehdr, typename Shdr, typename Sym, typename Dyn>
void Read(const std::vector<char>& file, ElfExports& out) {
    auto at = [&](uint64_t offset, uint64_t size) -> const char* {
        return offset + size <= file.size() ? file.data() + offset : nullptr;
    };
    Ehdr header;
    // Structures are copied out with memcpy because nothing aligns them within the byte buffer.
    memcpy(&header, file.data(), sizeof(header));
    out.sharedObject = header.e_type == ET_DYN;
    const char* sections = at(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Shdr));
    if (sections == nullptr) {
        out.error = "section headers out of range";
        return;
    }
    auto section = [&](unsigned index) {
        Shdr s;
        memcpy(&s, sections + index * sizeof(Shdr), sizeof(Shdr));
        return s;
    };
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const Shdr s = section(i);
        if (s.sh_type == SHT_DYNSYM) {
            // sh_link of a symbol table is the index of the section that holds its names.
            const Shdr strings = section(s.sh_link);
            const char* symbols = at(s.sh_offset, s.sh_size);
            const char* names = at(strings.sh_offset, strings.sh_size);
            if (symbols == nullptr || names == nullptr) {
                out.error = "dynamic symbols out of range";
                return;
            }
            // Entry 0 is the reserved null symbol. A 72-byte table of 24-byte Elf64_Sym entries
            // gives k = 1 and 2.
            for (uint64_t k = 1; k < s.sh_size / sizeof(Sym); ++k) {
                Sym sym;
                memcpy(&sym, symbols + k * sizeof(Sym), sizeof(Sym));
                // Exported: defined, and bound globally or weakly (not a local section symbol).
                const unsigned binding = sym.st_info >> 4;
                if (sym.st_shndx != SHN_UNDEF && binding != STB_LOCAL &&
                    sym.st_name < strings.sh_size) {
                    out.defined[names + sym.st_name] = sym.st_size;
                }
            }
        } else if (s.sh_type == SHT_DYNAMIC) {
            const char* entries = at(s.sh_offset, s.sh_size);
            for (uint64_t k = 0; entries != nullptr && k < s.sh_size / sizeof(Dyn); ++k) {
                Dyn dyn;
                memcpy(&dyn, entries + k * sizeof(Dyn), sizeof(Dyn));
                if (dyn.d_tag == DT_TEXTREL ||
                    (dyn.d_tag == DT_FLAGS && (dyn.d_un.d_val & DF_TEXTREL) != 0)) {
                    out.textRelocations = true;
                }
            }
        }
    }
    out.ok = true;
}

}  // namespace

ElfExports ReadElfExports(const std::string& path) {
    ElfExports out;
    std::ifstream stream(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(stream),
                                 std::istreambuf_iterator<char>()};
    // A path that cannot be read gives an empty buffer and ends here as well. The size is tested
    // first because the magic and the class byte lie within the first EI_NIDENT bytes.
    if (file.size() < EI_NIDENT || memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        out.error = "not an ELF file: " + path;
        return out;
    }
    out.is32Bit = file[EI_CLASS] == ELFCLASS32;
    if (out.is32Bit && file.size() >= sizeof(Elf32_Ehdr)) {
        Read<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(file, out);
    } else if (!out.is32Bit && file.size() >= sizeof(Elf64_Ehdr)) {
        Read<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(file, out);
    } else {
        out.error = "truncated ELF header: " + path;
    }
    return out;
}
