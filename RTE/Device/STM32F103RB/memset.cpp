// The C library's memset is its smallest, a byte at a time, and snprintf clears its 28-byte
// stream with it for every battery line: about a hundred instructions of each loop pass. This one
// stores whole words between an unaligned head and tail. The linker takes it before the library's.
#include <cstddef>
#include <cstdint>

namespace {
using Word = uint32_t __attribute__((may_alias));
}

extern "C" void *memset(void *destination, int value, size_t count) {
    auto *byte = static_cast<unsigned char *>(destination);
    const auto fill = static_cast<unsigned char>(value);
    for (; count > 0 && (reinterpret_cast<uintptr_t>(byte) & 3u) != 0; --count) {
        *byte++ = fill;
    }
    auto *word = reinterpret_cast<Word *>(byte);
    const uint32_t fill_word = fill * 0x01010101u;
    for (; count >= 4; count -= 4) {
        *word++ = fill_word;
    }
    byte = reinterpret_cast<unsigned char *>(word);
    for (; count > 0; --count) {
        *byte++ = fill;
    }
    return destination;
}
