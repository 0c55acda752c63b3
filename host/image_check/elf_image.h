// Read-only view of a 32-bit little-endian ARM ELF executable: its sections, its symbols and the
// bytes its load segments put in flash.
#ifndef IMAGE_CHECK_ELF_IMAGE_H
#define IMAGE_CHECK_ELF_IMAGE_H

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ElfSection {
    std::string name;
    uint32_t address;
    uint32_t size;
    uint32_t flags;
};

struct ElfSymbol {
    std::string name;
    uint32_t value;  // a Thumb function's value has bit 0 set, as in the vector table
    uint32_t size;
    unsigned char binding;
    unsigned char type;
};

class ElfImage {
  public:
    // Larger files are refused unread, as the simulator's loader refuses them.
    static constexpr uintmax_t kMaxFileBytes = 64u << 20;
    // Empty, with the reason in `error`, when the file is missing, is not a regular file of at
    // most kMaxFileBytes or is not such an executable. Time and memory stay within a few times
    // the file's size, whatever its headers say.
    static std::optional<ElfImage> load(const std::string &path, std::string &error);
    // The same from the file's bytes; `path` names it in the messages.
    static std::optional<ElfImage> parse(const std::vector<char> &file, const std::string &path,
                                         std::string &error);

    const std::vector<ElfSection> &sections() const { return sections_; }
    const std::vector<ElfSymbol> &symbols() const { return symbols_; }
    const ElfSymbol *symbol(const std::string &name) const;

    // The bytes at a flash address as the load segments place them (by load address).
    bool read(uint32_t address, void *out, size_t size) const;
    // From the flash base to the highest byte a load segment fills; gaps read as 0, as in a
    // raw binary made from the image.
    const std::vector<uint8_t> &flash() const { return flash_; }
    size_t filled_bytes() const;

    static constexpr uint32_t kFlashBase = 0x08000000;
    static constexpr uint32_t kFlashSize = 128 * 1024;

  private:
    bool place_segments(const std::vector<char> &file, const Elf32_Ehdr &header,
                        std::string &error);
    bool read_sections(const std::vector<char> &file, const Elf32_Ehdr &header, std::string &error);

    std::vector<uint8_t> flash_;
    std::vector<bool> filled_;
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
};

#endif  // IMAGE_CHECK_ELF_IMAGE_H
