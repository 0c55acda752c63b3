// A firmware image as the chip's memories hold it after programming: the bytes of each loadable
// segment at its load address, and the symbol table, so that callers can find globals and handlers.
#ifndef ISS_IMAGE_H
#define ISS_IMAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace iss {

struct Symbol {
    uint32_t address = 0;  // functions keep their Thumb bit cleared
    uint32_t size = 0;
    bool weak = false;  // a default that the program may override (the shared handlers)
};

struct Segment {
    uint32_t address = 0;  // where the bytes are programmed (the physical address)
    std::vector<uint8_t> bytes;
    std::string sections;  // the names of the sections in it, ", " between; empty if unknown
};

class Image {
  public:
    // Larger files are refused unread: an image for this chip is a few hundred KB at most, its
    // debugging information included.
    static constexpr uintmax_t kMaxFileBytes = 64u << 20;
    // Throws std::runtime_error, the message starting with `path`, when the file cannot be read
    // or is not a 32-bit little-endian ARM executable.
    static Image load(const std::string &path);
    // The same from the file's bytes; `path` names it in the messages.
    static Image parse(const std::vector<uint8_t> &file, const std::string &path);
    // An image made in memory, for small hand-written programs.
    static Image from_bytes(uint32_t address, std::vector<uint8_t> bytes,
                            std::map<std::string, Symbol> symbols = {});

    const std::vector<Segment> &segments() const { return segments_; }
    const std::map<std::string, Symbol> &symbols() const { return symbols_; }
    std::optional<Symbol> symbol(const std::string &name) const;
    // The symbol that covers `address` (or starts there), for reports; empty if none does.
    std::string symbol_at(uint32_t address) const;
    // Bytes of flash and RAM the image occupies, as the linker laid them out.
    uint32_t flash_bytes() const { return flash_bytes_; }
    uint32_t ram_bytes() const { return ram_bytes_; }

  private:
    std::vector<Segment> segments_;
    std::map<std::string, Symbol> symbols_;
    uint32_t flash_bytes_ = 0;
    uint32_t ram_bytes_ = 0;
};

}  // namespace iss

#endif
