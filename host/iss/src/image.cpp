#include "iss/image.h"

#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>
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
    if (in.bad() || file.size() > Image::kMaxFileBytes)
        throw std::runtime_error(path + ": cannot be read");
    return file;
}

// A section's header, when the table holds it.
Elf32_Shdr section(const std::vector<uint8_t> &file, const Elf32_Ehdr &eh, size_t index,
                   const std::string &path) {
    if (index >= eh.e_shnum)
        throw std::runtime_error(path + ": a section refers to one that does not exist");
    return read_at<Elf32_Shdr>(file, eh.e_shoff + index * eh.e_shentsize, path);
}

// The name at `index` of a string table, ended by its NUL inside the table.
std::string name_in(const std::vector<uint8_t> &file, const Elf32_Shdr &strtab, uint32_t index,
                    const std::string &path) {
    if (strtab.sh_offset > file.size() || file.size() - strtab.sh_offset < strtab.sh_size)
        throw std::runtime_error(path + ": string table beyond the end of the file");
    const uint8_t *first =
        index < strtab.sh_size ? file.data() + strtab.sh_offset + index : nullptr;
    const void *nul = first ? std::memchr(first, 0, strtab.sh_size - index) : nullptr;
    if (nul == nullptr)
        throw std::runtime_error(path + ": a symbol's name runs past the end of its string table");
    return std::string(reinterpret_cast<const char *>(first),
                       static_cast<const uint8_t *>(nul) - first);
}

// Every symbol table's names into `symbols`. Time and memory stay within a few times the file's
// size: a table shared by several sections is read once, tables that overlap otherwise are
// refused, and so are names that add up to more than the file (each naming the tail of the next).
void read_symbols(const std::vector<uint8_t> &file, const Elf32_Ehdr &eh, const std::string &path,
                  std::map<std::string, Symbol> &symbols) {
    std::set<std::pair<uint32_t, uint32_t>> tables_read;  // offset and size of each
    size_t table_bytes = 0, name_bytes = 0;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = section(file, eh, i, path);
        if (sh.sh_type != SHT_SYMTAB || !tables_read.insert({sh.sh_offset, sh.sh_size}).second)
            continue;
        table_bytes += sh.sh_size;
        if (table_bytes > file.size())
            throw std::runtime_error(path + ": symbol tables that overlap");
        const auto strtab = section(file, eh, sh.sh_link, path);
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
            const auto sym = read_at<Elf32_Sym>(file, sh.sh_offset + k * sizeof(Elf32_Sym), path);
            const int type = ELF32_ST_TYPE(sym.st_info);
            if (sym.st_name == 0 || type == STT_SECTION || type == STT_FILE)
                continue;
            const std::string key = name_in(file, strtab, sym.st_name, path);
            name_bytes += key.size();
            if (name_bytes > file.size())
                throw std::runtime_error(path + ": symbol names longer together than the file");
            // "$t", "$d" and the like mark code and data, they are not symbols of the program.
            if (key.empty() || key[0] == '$')
                continue;
            const uint32_t address = type == STT_FUNC ? (sym.st_value & ~1u) : sym.st_value;
            // A global wins over a local of the same name.
            if (symbols.count(key) && ELF32_ST_BIND(sym.st_info) == STB_LOCAL)
                continue;
            symbols[key] = {address, sym.st_size, ELF32_ST_BIND(sym.st_info) == STB_WEAK};
        }
    }
}

// The sections that a loadable segment holds, by their names, for a message that names it: those
// allocated with bytes in the file whose run addresses lie in the segment's. Empty where the
// section table or its names cannot be read: the segment is then named by its address alone.
std::string sections_in(const std::vector<uint8_t> &file, const Elf32_Ehdr &eh,
                        const Elf32_Phdr &ph, const std::string &path) {
    std::string names;
    try {
        if (eh.e_shstrndx == SHN_UNDEF || eh.e_shnum == 0)
            return names;
        const auto shstrtab = section(file, eh, eh.e_shstrndx, path);
        for (unsigned i = 0; i < eh.e_shnum && names.size() < 200; ++i) {
            const auto sh = section(file, eh, i, path);
            if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_type == SHT_NOBITS || sh.sh_size == 0 ||
                sh.sh_addr - ph.p_vaddr >= ph.p_memsz)
                continue;
            names += (names.empty() ? "" : ", ") + name_in(file, shstrtab, sh.sh_name, path);
        }
    } catch (const std::runtime_error &) {
        return {};
    }
    return names;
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
    unsigned named_segments = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = read_at<Elf32_Phdr>(file, eh.e_phoff + size_t{i} * eh.e_phentsize, path);
        if (ph.p_type != PT_LOAD)
            continue;
        // RAM counts what the program occupies there; flash what must be programmed.
        if (ph.p_vaddr >= kRamBase)
            image.ram_bytes_ += ph.p_memsz;
        if (ph.p_filesz == 0)
            continue;
        if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz) {
            throw std::runtime_error(path + ": segment beyond the end of the file");
        }
        // Segments that share the file's bytes would cost more than the file: many headers
        // over one segment copy it once each.
        if (ph.p_filesz > file.size() - image.flash_bytes_)
            throw std::runtime_error(path + ": segments larger together than the file");
        image.flash_bytes_ += ph.p_filesz;
        const auto first = file.begin() + ph.p_offset;
        // Named where a message will name it, a segment to be loaded into SRAM; a few at most,
        // so that a file of many headers over many sections costs no more.
        const bool named = ph.p_paddr >= kRamBase && named_segments < 8;
        named_segments += named ? 1 : 0;
        image.segments_.push_back({ph.p_paddr,
                                   {first, first + ph.p_filesz},
                                   named ? sections_in(file, eh, ph, path) : std::string()});
    }

    read_symbols(file, eh, path, image.symbols_);
    return image;
}

Image Image::from_bytes(uint32_t address, std::vector<uint8_t> bytes,
                        std::map<std::string, Symbol> symbols) {
    Image image;
    image.flash_bytes_ = static_cast<uint32_t>(bytes.size());
    image.segments_.push_back({address, std::move(bytes), {}});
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
