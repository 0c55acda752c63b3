// Small ELF files made in memory, for the images the loader must take or refuse: program headers
// with their bytes, and a symbol table.
#ifndef ORVANEL_TESTS_ELF_BUILDER_H
#define ORVANEL_TESTS_ELF_BUILDER_H

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace elf_builder {

struct Segment {
    uint32_t address;  // load and run address alike
    std::vector<uint8_t> bytes;
    uint32_t memsz = 0;  // 0: as many as the bytes
};

struct Sym {
    std::string name;
    uint32_t value;
    uint8_t type = STT_OBJECT;
    uint32_t size = 4;
    uint32_t name_at = 0;  // non-zero: the name is the string table's from there, `name` unused
};

struct Elf {
    std::vector<Segment> segments;
    std::vector<Sym> symbols;
    // Shapes a loader must hold against: the string table's size stopping short of its last NUL,
    // more section headers over the one symbol table (each `copy_shift` bytes further on than
    // the last), more program headers over the first segment's bytes.
    bool strtab_nul = true;
    unsigned symtab_copies = 0;
    uint32_t copy_shift = 0;
    unsigned segment_copies = 0;

    std::vector<uint8_t> bytes() const {
        const size_t phnum = segments.size() + (segments.empty() ? 0 : segment_copies);
        std::vector<uint8_t> out(sizeof(Elf32_Ehdr) + phnum * sizeof(Elf32_Phdr));
        const auto append = [&out](const void *data, size_t n) {
            const size_t at = out.size();
            out.resize(at + n);
            std::memcpy(out.data() + at, data, n);
            return static_cast<uint32_t>(at);
        };
        Elf32_Ehdr eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_EXEC;
        eh.e_machine = EM_ARM;
        eh.e_version = EV_CURRENT;
        eh.e_ehsize = sizeof(Elf32_Ehdr);
        eh.e_phoff = sizeof(Elf32_Ehdr);
        eh.e_phentsize = sizeof(Elf32_Phdr);
        eh.e_phnum = static_cast<uint16_t>(phnum);
        for (size_t i = 0; i < phnum; ++i) {
            const Segment &s = segments[i < segments.size() ? i : 0];
            Elf32_Phdr ph{};
            ph.p_type = PT_LOAD;
            ph.p_offset = i < segments.size() ? append(s.bytes.data(), s.bytes.size())
                                              : sizeof(Elf32_Ehdr) + phnum * sizeof(Elf32_Phdr);
            ph.p_vaddr = ph.p_paddr = s.address;
            ph.p_filesz = static_cast<uint32_t>(s.bytes.size());
            ph.p_memsz = s.memsz != 0 ? s.memsz : ph.p_filesz;
            ph.p_flags = PF_R | PF_W | PF_X;
            std::memcpy(out.data() + sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr), &ph, sizeof ph);
        }
        std::string strtab(1, '\0');
        std::vector<Elf32_Sym> syms(1);
        for (const Sym &s : symbols) {
            Elf32_Sym e{};
            e.st_name = s.name_at != 0 ? s.name_at : static_cast<uint32_t>(strtab.size());
            e.st_value = s.value;
            e.st_size = s.size;
            e.st_info = ELF32_ST_INFO(STB_GLOBAL, s.type);
            e.st_shndx = SHN_ABS;
            syms.push_back(e);
            if (s.name_at == 0)
                strtab += s.name + '\0';
        }
        const uint32_t strtab_size = static_cast<uint32_t>(strtab.size() - (strtab_nul ? 0 : 1));
        const std::string shstrtab = std::string("\0.symtab\0.strtab\0.shstrtab\0", 27);
        const uint32_t symtab_at = append(syms.data(), syms.size() * sizeof(Elf32_Sym));
        const uint32_t strtab_at = append(strtab.data(), strtab.size());
        const uint32_t shstrtab_at = append(shstrtab.data(), shstrtab.size());
        std::vector<Elf32_Shdr> sh(4 + symtab_copies);
        const auto symtab = static_cast<uint32_t>(syms.size() * sizeof(Elf32_Sym));
        for (unsigned k = 0; k <= symtab_copies; ++k) {
            const uint32_t shift = std::min(k * copy_shift, symtab);
            sh[k == 0 ? 1 : 3 + k] = {
                1, SHT_SYMTAB, 0, 0, symtab_at + shift, symtab - shift, 2, 1, 4, sizeof(Elf32_Sym)};
        }
        sh[2] = {9, SHT_STRTAB, 0, 0, strtab_at, strtab_size, 0, 0, 1, 0};
        sh[3] = {17, SHT_STRTAB, 0, 0, shstrtab_at, static_cast<uint32_t>(shstrtab.size()),
                 0,  0,          1, 0};
        while (out.size() % 4 != 0)
            out.push_back(0);
        eh.e_shoff = append(sh.data(), sh.size() * sizeof(Elf32_Shdr));
        eh.e_shentsize = sizeof(Elf32_Shdr);
        eh.e_shnum = static_cast<uint16_t>(sh.size());
        eh.e_shstrndx = 3;
        std::memcpy(out.data(), &eh, sizeof eh);
        return out;
    }
};

constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kSram = 0x20000000;

// The least this chip runs: a vector table of the initial SP and the reset handler, which loops.
inline Segment vector_table_and_loop() {
    std::vector<uint8_t> bytes(10);
    const uint32_t sp = kSram + 0x1000, reset = kFlash + 8 + 1;  // Thumb
    std::memcpy(bytes.data(), &sp, 4);
    std::memcpy(bytes.data() + 4, &reset, 4);
    bytes[8] = 0xFE;  // b .
    bytes[9] = 0xE7;
    return {kFlash, bytes};
}

inline void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace elf_builder

#endif
