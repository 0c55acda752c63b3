/*
 * Turns a 32-bit little-endian ARM ELF file into an image of loadable segments and symbols, or
 * throws an error that names the path. The file is read whole under a size limit; then the header
 * is checked, the program headers give the segments and byte counts, and the section headers lead
 * to the symbols. Headers and symbols are copied out through one bounds-checked read, so a
 * truncated file ends in an error. An image can also be made from plain bytes, and both kinds
 * answer lookups by name and by address.
 */
#include "iss/image.h"

#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace iss {

namespace {
// Segments whose run address is here or above count towards RAM.
constexpr uint32_t kRamBase = 0x20000000;

template <typename T>
T read_at(const std::vector<uint8_t> &file, size_t offset, const std::string &path) {
    // The offset is checked first, so that the subtraction cannot wrap.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        throw std::runtime_error(path + ": truncated ELF file");
    }
    T value;
    // Copied rather than cast, since the offset need not be aligned for T.
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

void check_header(const Elf32_Ehdr &eh, const std::string &path) {
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_machine != EM_ARM) {
        throw std::runtime_error(path + ": not a 32-bit little-endian ARM ELF file");
    }
    // The tables are read as these structs, so the entry size must match; a file without such a
    // table may state any size.
    if (eh.e_phnum > 0 && eh.e_phentsize != sizeof(Elf32_Phdr))
        throw std::runtime_error(path + ": program headers of an unknown size");
    if (eh.e_shnum > 0 && eh.e_shentsize != sizeof(Elf32_Shdr))
        throw std::runtime_error(path + ": section headers of an unknown size");
}

// The whole file, once it is known to be a file of a size an image can have.
std::vector<uint8_t> read_file(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error(path + ": cannot be opened (" + std::strerror(errno) + ")");
    // A pipe or a device has no size to check beforehand and might not end.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(path + ": not a regular file");
    if (static_cast<uintmax_t>(st.st_size) > Image::kMaxFileBytes) {
        throw std::runtime_error(path + ": " + std::to_string(st.st_size) +
                                 " bytes, more than an image can be (64 MiB)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot be opened (" + std::strerror(errno) + ")");
    std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    // The size is checked again because the file may have grown since stat().
    if (in.bad() || file.size() > Image::kMaxFileBytes)
        throw std::runtime_error(path + ": cannot be read");
    return file;
}
}  // namespace

Image Image::load(const std::string &path) {
    return parse(read_file(path), path);
}

Image Image::parse(const std::vector<uint8_t> &file, const std::string &path) {
    if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw std::runtime_error(path + ": not an ELF file");
    const auto eh = read_at<Elf32_Ehdr>(file, 0, path);
    check_header(eh, path);

    Image image;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = read_at<Elf32_Phdr>(file, eh.e_phoff + size_t{i} * eh.e_phentsize, path);
        if (ph.p_type != PT_LOAD)
            continue;
        // RAM counts what the program occupies there; flash what must be programmed.
        if (ph.p_vaddr >= kRamBase)
            image.ram_bytes_ += ph.p_memsz;
        // Zeroed data has no bytes in the file: it takes RAM but nothing has to be programmed.
        if (ph.p_filesz == 0)
            continue;
        if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz) {
            throw std::runtime_error(path + ": segment beyond the end of the file");
        }
        // Initialised data counts on both sides: 0x100 file bytes that run at 0x20000000 add 0x100
        // here and their p_memsz to RAM.
        image.flash_bytes_ += ph.p_filesz;
        const auto first = file.begin() + ph.p_offset;
        // Placed at the load address, where the bytes are programmed, not at the address where the
        // program uses them.
        image.segments_.push_back({ph.p_paddr, {first, first + ph.p_filesz}});
    }

    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = read_at<Elf32_Shdr>(file, eh.e_shoff + size_t{i} * eh.e_shentsize, path);
        if (sh.sh_type != SHT_SYMTAB)
            continue;
        // The sh_link of a symbol table is the index of the section that holds its names.
        const auto strtab =
            read_at<Elf32_Shdr>(file, eh.e_shoff + size_t{sh.sh_link} * eh.e_shentsize, path);
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
            const auto sym = read_at<Elf32_Sym>(file, sh.sh_offset + k * sizeof(Elf32_Sym), path);
            const int type = ELF32_ST_TYPE(sym.st_info);
            if (sym.st_name == 0 || type == STT_SECTION || type == STT_FILE)
                continue;
            const size_t name_at = strtab.sh_offset + sym.st_name;
            if (name_at >= file.size())
                continue;
            const char *name = reinterpret_cast<const char *>(file.data() + name_at);
            // A name without a terminator is cut at the end of the file.
            const std::string key(name, strnlen(name, file.size() - name_at));
            // "$t", "$d" and the like mark code and data, they are not symbols of the program.
            if (key.empty() || key[0] == '$')
                continue;
            // Bit 0 of a function's address marks Thumb code: 0x101 becomes 0x100, while data
            // addresses stay as they are.
            const uint32_t address = type == STT_FUNC ? (sym.st_value & ~1u) : sym.st_value;
            // A global wins over a local of the same name.
            if (image.symbols_.count(key) && ELF32_ST_BIND(sym.st_info) == STB_LOCAL)
                continue;
            image.symbols_[key] = {address, sym.st_size, ELF32_ST_BIND(sym.st_info) == STB_WEAK};
        }
    }
    return image;
}

// All the bytes count as flash, in a single segment.
Image Image::from_bytes(uint32_t address, std::vector<uint8_t> bytes,
                        std::map<std::string, Symbol> symbols) {
    Image image;
    image.flash_bytes_ = static_cast<uint32_t>(bytes.size());
    image.segments_.push_back({address, std::move(bytes)});
    image.symbols_ = std::move(symbols);
    return image;
}

std::optional<Symbol> Image::symbol(const std::string &name) const {
    const auto it = symbols_.find(name);
    if (it == symbols_.end())
        return std::nullopt;
    return it->second;
}

std::string Image::symbol_at(uint32_t address) const {
    // Having a size weighs more than being strong: 3 is sized and strong, 2 sized and weak, 1
    // strong without a size, 0 neither. On equal rank the first found stays.
    const auto rank = [](const Symbol &s) { return (s.size > 0 ? 2 : 0) + (s.weak ? 0 : 1); };
    auto best = symbols_.end();
    for (auto it = symbols_.begin(); it != symbols_.end(); ++it) {
        const Symbol &sym = it->second;
        // A symbol without a size covers only its own address. One at 0x100 of size 8 covers 0x107
        // but not 0x108.
        const bool covers =
            address == sym.address || (address > sym.address && address - sym.address < sym.size);
        if (!covers)
            continue;
        // Several names may share an address (the weak handlers): the program's own name wins.
        if (best == symbols_.end() || rank(sym) > rank(best->second))
            best = it;
    }
    return best == symbols_.end() ? std::string() : best->first;
}

}  // namespace iss
