// What the core needs to know of Thumb encodings: where instructions start, and a few of them.
#ifndef ISS_THUMB_H
#define ISS_THUMB_H

#include <cstdint>

namespace iss {

constexpr uint16_t kBranchToSelf = 0xE7FE;  // "b ."
constexpr uint16_t kWfi = 0xBF30;
constexpr uint16_t kWfe = 0xBF20;

// A half-word whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool starts_wide(uint16_t half_word) { return (half_word >> 11) >= 0x1D; }

inline unsigned count_thumb_instructions(const uint8_t *code, uint32_t length) {
    unsigned count = 0;
    for (uint32_t i = 0; i + 1 < length; ++count) {
        const uint16_t half_word = static_cast<uint16_t>(code[i] | (code[i + 1] << 8));
        i += starts_wide(half_word) ? 4 : 2;
    }
    return count;
}

}  // namespace iss

#endif
