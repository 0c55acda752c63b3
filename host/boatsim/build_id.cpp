/*
 * Names a firmware image by its GNU build id, or by the SHA-256 of its bytes when none is found.
 * image_build_id() loads the whole file; gnu_build_id() checks the ELF header and walks the
 * section headers, handing each note section to build_id_in(). Sizes and offsets are read through
 * field(), which yields nothing past the end of the file, so a truncated image ends up with the
 * digest and not with an error.
 */
#include "build_id.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "sha256.h"

namespace boatsim {

namespace {
constexpr uint32_t kNoteSection = 7;  // SHT_NOTE
constexpr uint32_t kGnuBuildId = 3;   // NT_GNU_BUILD_ID
// A device or a FIFO given for an image is read no further than any image could be long.
constexpr size_t kMostImageBytes = size_t{64} << 20;

// A little-endian field of an ELF32 file, or nothing past its end.
std::optional<uint32_t> field(const std::string &elf, uint64_t at, int size) {
    if (at + size > elf.size())
        return std::nullopt;
    uint32_t v = 0;
    // Starts from the highest byte, so the bytes 14 00 00 00 come out as 0x14, which is 20.
    for (int k = size - 1; k >= 0; --k)
        v = v << 8 | static_cast<unsigned char>(elf[at + k]);
    return v;
}

std::string hex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The build id in a note section's notes, if one is there.
std::optional<std::string> build_id_in(const std::string &elf, uint64_t at, uint64_t size) {
    const uint64_t end = at + size;
    while (at + 12 <= end) {
        const auto name_size = field(elf, at, 4), desc_size = field(elf, at + 4, 4),
                   type = field(elf, at + 8, 4);
        if (!name_size || !desc_size || !type)
            return std::nullopt;
        // Name and descriptor are each padded to a multiple of 4: for a note at 0, a 4-byte name
        // and a 20-byte id put the descriptor at 16 and the next note at 36.
        const uint64_t name_at = at + 12, desc_at = name_at + ((*name_size + 3) & ~3u);
        const uint64_t next = desc_at + ((*desc_size + 3ull) & ~3ull);
        if (next > end || next > elf.size())
            return std::nullopt;
        if (*type == kGnuBuildId && *name_size == 4 && elf.compare(name_at, 4, "GNU\0", 4) == 0 &&
            *desc_size > 0)
            return hex(elf.substr(desc_at, *desc_size));
        at = next;
    }
    return std::nullopt;
}

// The GNU build id of a little-endian ELF32 file, if it has one.
std::optional<std::string> gnu_build_id(const std::string &elf) {
    // An ELF32 header takes 52 bytes; after the magic, 1 and 1 stand for 32-bit and little-endian.
    // The magic is split into two literals because the E would otherwise be read as another digit
    // of the hex escape.
    if (elf.size() < 52 ||
        elf.compare(0, 4,
                    "\x7f"
                    "ELF") != 0 ||
        elf[4] != 1 || elf[5] != 1)
        return std::nullopt;
    // The section headers' offset, entry size and count. The fields read below lie within the
    // first 40 bytes of an entry.
    const auto sh_at = field(elf, 32, 4), sh_size = field(elf, 46, 2), sh_count = field(elf, 48, 2);
    if (!sh_at || !sh_size || !sh_count || *sh_size < 40)
        return std::nullopt;
    for (uint32_t k = 0; k < *sh_count; ++k) {
        const uint64_t header = *sh_at + uint64_t{k} * *sh_size;
        const auto type = field(elf, header + 4, 4), at = field(elf, header + 16, 4),
                   size = field(elf, header + 20, 4);
        if (!type || !at || !size)
            return std::nullopt;
        if (*type != kNoteSection)
            continue;
        if (auto id = build_id_in(elf, *at, *size))
            return id;
    }
    return std::nullopt;
}
}  // namespace

std::string image_build_id(const std::string &path) {
    struct stat st {};
    // Opening a directory as a stream can succeed on Linux, so directories are turned away here.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        throw std::runtime_error(path + ": cannot be read as an image");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot be read as an image");
    std::string elf;
    char chunk[1 << 16];
    // The last, short read sets the stream's fail state but still delivers bytes; gcount() keeps
    // them from being lost.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        elf.append(chunk, static_cast<size_t>(in.gcount()));
        if (elf.size() > kMostImageBytes)
            throw std::runtime_error(path + ": larger than any image (more than 64 MiB)");
    }
    if (in.bad())
        throw std::runtime_error(path + ": cannot be read as an image");
    if (auto id = gnu_build_id(elf))
        return "build id " + *id;
    return "sha256 " + sha256_hex(elf);
}

}  // namespace boatsim
