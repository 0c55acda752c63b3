#include "elf_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {
template <typename T>
bool fetch(const std::vector<char> &file, size_t offset, T &out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

std::string string_at(const std::vector<char> &file, const Elf32_Shdr &table, uint32_t index) {
    const size_t start = size_t{table.sh_offset} + index;
    if (index >= table.sh_size || start >= file.size()) {
        return {};
    }
    const char *first = file.data() + start;
    return std::string(first, strnlen(first, file.size() - start));
}
}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string &path, std::string &error) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    return parse({std::istreambuf_iterator<char>(stream), {}}, path, error);
}

std::optional<ElfImage> ElfImage::parse(const std::vector<char> &file, const std::string &path,
                                        std::string &error) {
    Elf32_Ehdr header;
    if (!fetch(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_ARM || header.e_type != ET_EXEC) {
        error = path + " is not a 32-bit little-endian ARM executable";
        return std::nullopt;
    }

    ElfImage image;
    image.flash_.assign(kFlashSize, 0);
    image.filled_.assign(kFlashSize, false);
    uint32_t end = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf32_Phdr segment;
        if (!fetch(file, size_t{header.e_phoff} + size_t{i} * header.e_phentsize, segment)) {
            error = "truncated program header";
            return std::nullopt;
        }
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        const uint32_t offset = segment.p_paddr - kFlashBase;
        if (segment.p_paddr < kFlashBase || offset > kFlashSize ||
            kFlashSize - offset < segment.p_filesz ||
            size_t{segment.p_offset} + segment.p_filesz > file.size()) {
            error = "a load segment lies outside the flash or the file";
            return std::nullopt;
        }
        std::copy_n(file.begin() + segment.p_offset, segment.p_filesz,
                    image.flash_.begin() + offset);
        std::fill_n(image.filled_.begin() + offset, segment.p_filesz, true);
        end = std::max(end, offset + segment.p_filesz);
    }
    image.flash_.resize(end);
    image.filled_.resize(end);

    std::vector<Elf32_Shdr> headers(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        if (!fetch(file, size_t{header.e_shoff} + size_t{i} * header.e_shentsize, headers[i])) {
            error = "truncated section header";
            return std::nullopt;
        }
    }
    for (const Elf32_Shdr &section : headers) {
        if (header.e_shstrndx < headers.size()) {
            image.sections_.push_back({string_at(file, headers[header.e_shstrndx], section.sh_name),
                                       section.sh_addr, section.sh_size, section.sh_flags});
        }
        if (section.sh_type != SHT_SYMTAB || section.sh_link >= headers.size()) {
            continue;
        }
        for (uint32_t at = 0; at + sizeof(Elf32_Sym) <= section.sh_size; at += sizeof(Elf32_Sym)) {
            Elf32_Sym symbol;
            if (!fetch(file, size_t{section.sh_offset} + at, symbol)) {
                error = "truncated symbol table";
                return std::nullopt;
            }
            image.symbols_.push_back({string_at(file, headers[section.sh_link], symbol.st_name),
                                      symbol.st_value, symbol.st_size,
                                      static_cast<unsigned char>(ELF32_ST_BIND(symbol.st_info)),
                                      static_cast<unsigned char>(ELF32_ST_TYPE(symbol.st_info))});
        }
    }
    if (image.symbols_.empty()) {
        error = path + " has no symbol table";
        return std::nullopt;
    }
    return image;
}

const ElfSymbol *ElfImage::symbol(const std::string &name) const {
    // Globals first: a local of the same name (a static in some file) is not the one linked.
    const ElfSymbol *local = nullptr;
    for (const ElfSymbol &symbol : symbols_) {
        if (symbol.name == name) {
            if (symbol.binding != STB_LOCAL) {
                return &symbol;
            }
            local = local != nullptr ? local : &symbol;
        }
    }
    return local;
}

bool ElfImage::read(uint32_t address, void *out, size_t size) const {
    if (address < kFlashBase || address - kFlashBase > flash_.size() ||
        flash_.size() - (address - kFlashBase) < size) {
        return false;
    }
    const size_t offset = address - kFlashBase;
    if (!std::all_of(filled_.begin() + offset, filled_.begin() + offset + size,
                     [](bool filled) { return filled; })) {
        return false;
    }
    std::memcpy(out, flash_.data() + offset, size);
    return true;
}

size_t ElfImage::filled_bytes() const {
    return static_cast<size_t>(std::count(filled_.begin(), filled_.end(), true));
}
