/*
 * Turns the bytes of an ELF file into an ElfImage that can be queried by symbol name and flash
 * address. Loading goes from load, which reads the file, to parse, which checks the ELF header and
 * then has the segments placed before the sections and symbols are read. Each step returns false
 * or an empty optional on the first problem and leaves the reason in the caller's error string, so
 * a half-filled image is not handed out. Lookups and reads afterwards work on the members filled
 * then.
 */
#include "elf_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace {
// Offsets come from the file itself, so the first test must precede the subtraction, which would
// wrap otherwise. With 100 bytes, offset 98 and a 4-byte T, 2 bytes remain and the fetch fails.
// The copy by memcpy allows an unaligned offset.
template <typename T>
bool fetch(const std::vector<char> &file, size_t offset, T &out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// The names of a file, each bounded by its string table and ended by its NUL there. Together
// they may not be longer than the file, so that names that overlap (each the tail of the next)
// cost no more memory than the file's size.
class Names {
  public:
    explicit Names(const std::vector<char> &file) : file_(file) {}

    // Index 0 is the empty name, whatever the table (a file may have none).
    bool take(const Elf32_Shdr &table, uint32_t index, std::string &name, std::string &error) {
        if (index == 0) {
            name.clear();
            return true;
        }
        if (table.sh_offset > file_.size() || file_.size() - table.sh_offset < table.sh_size) {
            error = "a string table lies beyond the end of the file";
            return false;
        }
        // An index past the table gives a null pointer and so the same error as a missing NUL. The
        // search covers just the rest of the table: index 7 of a 10-byte table looks at 3 bytes.
        const char *first =
            index < table.sh_size ? file_.data() + table.sh_offset + index : nullptr;
        const void *nul = first ? std::memchr(first, 0, table.sh_size - index) : nullptr;
        if (nul == nullptr) {
            error = "a name runs past the end of its string table";
            return false;
        }
        name.assign(first, static_cast<const char *>(nul));
        // The sum runs over section and symbol names alike, as read_sections uses one object for
        // both. Names at indexes 1, 2 and 3 that share the tail "abc" cost 3 + 2 + 1 = 6 bytes.
        taken_ += name.size();
        if (taken_ > file_.size()) {
            error = "names longer together than the file";
            return false;
        }
        return true;
    }

  private:
    // Held by reference, so the file's bytes must outlive this object.
    const std::vector<char> &file_;
    size_t taken_ = 0;
};
}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string &path, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    // Tested before the file is opened, since opening a pipe can block and a device may have no
    // end.
    if (!S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > kMaxFileBytes) {
        error = path + " is not a regular file of at most 64 MiB";
        return std::nullopt;
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::vector<char> file;
    file.reserve(static_cast<size_t>(st.st_size));
    file.assign(std::istreambuf_iterator<char>(stream), {});
    if (file.size() > kMaxFileBytes) {  // it grew while read
        error = path + " is not a regular file of at most 64 MiB";
        return std::nullopt;
    }
    return parse(file, path, error);
}

bool ElfImage::place_segments(const std::vector<char> &file, const Elf32_Ehdr &header,
                              std::string &error) {
    flash_.assign(kFlashSize, 0);
    filled_.assign(kFlashSize, false);
    uint32_t end = 0;
    size_t placed = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf32_Phdr segment;
        if (!fetch(file, size_t{header.e_phoff} + size_t{i} * header.e_phentsize, segment)) {
            error = "truncated program header";
            return false;
        }
        // A segment without file bytes, such as zeroed RAM, puts nothing in flash; its address
        // would fail the range test below.
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        // An address below the base wraps here, so the test against kFlashBase comes before offset
        // is relied on. For 0x08001000 the offset is 4096, which leaves room for 126976 bytes.
        const uint32_t offset = segment.p_paddr - kFlashBase;
        if (segment.p_paddr < kFlashBase || offset > kFlashSize ||
            kFlashSize - offset < segment.p_filesz ||
            size_t{segment.p_offset} + segment.p_filesz > file.size()) {
            error = "a load segment lies outside the flash or the file";
            return false;
        }
        // Many headers over one segment's bytes would copy it once each.
        placed += segment.p_filesz;
        if (placed > file.size()) {
            error = "load segments larger together than the file";
            return false;
        }
        std::copy_n(file.begin() + segment.p_offset, segment.p_filesz, flash_.begin() + offset);
        std::fill_n(filled_.begin() + offset, segment.p_filesz, true);
        // Segments may come in any order, hence the maximum. With 0x100 bytes at offset 0 and 0x40
        // at 0x200, end is 0x240 and the gap between them stays 0 and unfilled.
        end = std::max(end, offset + segment.p_filesz);
    }
    flash_.resize(end);
    filled_.resize(end);
    return true;
}

// The sections' names and the symbols. A symbol table that several sections share is read
// once; tables that overlap otherwise are refused, so that the time stays within the file's size.
bool ElfImage::read_sections(const std::vector<char> &file, const Elf32_Ehdr &header,
                             std::string &error) {
    // All headers are fetched first, because a section may refer to a string table whose header
    // comes later.
    std::vector<Elf32_Shdr> headers(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        if (!fetch(file, size_t{header.e_shoff} + size_t{i} * header.e_shentsize, headers[i])) {
            error = "truncated section header";
            return false;
        }
    }
    Names names(file);
    std::set<std::pair<uint32_t, uint32_t>> tables_read;  // offset and size of each
    size_t table_bytes = 0;
    for (const Elf32_Shdr &section : headers) {
        // Without a valid index for the section name table no section is recorded, but symbols are
        // still read.
        if (header.e_shstrndx < headers.size()) {
            sections_.push_back({{}, section.sh_addr, section.sh_size, section.sh_flags});
            if (!names.take(headers[header.e_shstrndx], section.sh_name, sections_.back().name,
                            error))
                return false;
        }
        // A repeat is known by offset and size alone, so its symbols keep the names from the first
        // section's string table.
        if (section.sh_type != SHT_SYMTAB || section.sh_link >= headers.size() ||
            !tables_read.insert({section.sh_offset, section.sh_size}).second) {
            continue;
        }
        table_bytes += section.sh_size;
        if (table_bytes > file.size()) {
            error = "symbol tables that overlap";
            return false;
        }
        // A partial entry at the end is ignored: 40 bytes hold the 16-byte entries at 0 and 16,
        // and the last 8 are left.
        for (uint32_t at = 0; at + sizeof(Elf32_Sym) <= section.sh_size; at += sizeof(Elf32_Sym)) {
            Elf32_Sym symbol;
            if (!fetch(file, size_t{section.sh_offset} + at, symbol)) {
                error = "truncated symbol table";
                return false;
            }
            symbols_.push_back({{},
                                symbol.st_value,
                                symbol.st_size,
                                static_cast<unsigned char>(ELF32_ST_BIND(symbol.st_info)),
                                static_cast<unsigned char>(ELF32_ST_TYPE(symbol.st_info))});
            if (!names.take(headers[section.sh_link], symbol.st_name, symbols_.back().name, error))
                return false;
        }
    }
    return true;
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
    if (!image.place_segments(file, header, error) || !image.read_sections(file, header, error)) {
        error = path + ": " + error;
        return std::nullopt;
    }
    // A stripped executable ends here, since lookups by name would find nothing in it.
    if (image.symbols_.empty()) {
        error = path + " has no symbol table";
        return std::nullopt;
    }
    return image;
}

// Weak symbols count as non-local here, and the first match in table order wins. The pointer
// refers into symbols_, so it must not outlive the image; it is null if no symbol has the name.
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
    // A gap between segments is refused although flash() shows it as zeros, so a caller can tell a
    // stored 0 from padding. On failure out is left untouched.
    if (!std::all_of(filled_.begin() + offset, filled_.begin() + offset + size,
                     [](bool filled) { return filled; })) {
        return false;
    }
    std::memcpy(out, flash_.data() + offset, size);
    return true;
}

// Counts a byte once even where segments overlap, and leaves gaps out: the 0x100 and 0x40 bytes of
// the example above give 320, while flash() holds 576.
size_t ElfImage::filled_bytes() const {
    return static_cast<size_t>(std::count(filled_.begin(), filled_.end(), true));
}
