// What the core needs to know of Thumb encodings: where instructions start, and a few of them.
#ifndef ISS_THUMB_H
#define ISS_THUMB_H

#include <cstdint>

namespace iss {

constexpr uint16_t kBranchToSelf = 0xE7FE;  // "b ."
constexpr uint16_t kWfi = 0xBF30;
constexpr uint16_t kWfe = 0xBF20;

// A half-word whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool starts_wide(uint16_t half_word) {
    return (half_word >> 11) >= 0x1D;
}

inline unsigned count_thumb_instructions(const uint8_t *code, uint32_t length) {
    unsigned count = 0;
    for (uint32_t i = 0; i + 1 < length; ++count) {
        const uint16_t half_word = static_cast<uint16_t>(code[i] | (code[i + 1] << 8));
        i += starts_wide(half_word) ? 4 : 2;
    }
    return count;
}

// A load or store that may reach the bus: where in its block it is and how it forms its
// address. Literal and SP-relative accesses (flash and stack) are left out.
struct MemoryOp {
    uint16_t position = 0;  // instructions before it in its block
    uint16_t byte = 0;      // its offset in the block
    uint16_t cycles = 0;    // of its block up to its end, without P and wait states
    uint8_t literals = 0;   // literal loads up to it, itself included
    bool write = false;
    uint8_t base = 0;
    uint8_t index = 0xFF;   // register added to the base, 0xFF for none
    uint8_t loaded = 0xFF;  // a single load's destination, 0xFF for none
    uint8_t shift = 0;
    int32_t offset = 0;
};

// The op that the instruction at `code` is, if any.
bool decode_memory_op(const uint8_t *code, uint32_t length, MemoryOp &op);

// A single load or store whose access is all it does: no write-back, no second transfer, no
// load to the PC. Its size in bytes, and whether a load sign-extends what it reads.
bool done_by_its_access(const uint8_t *code, uint32_t length, unsigned &size, bool &sign_extends);
// An access the core checks for alignment before it runs, as ARMv7-M faults it: LDM, STM, LDRD,
// STRD, LDREX and STREX always (a base of SP, always aligned, or PC, aligned by the encoding,
// left out), and single halfword and word loads and stores when `singles` (CCR.UNALIGN_TRP).
// Its address is base + offset (+ index << shift); `bytes` is the alignment it needs.
struct CheckedAccess {
    uint8_t base = 0;
    uint8_t index = 0xFF;
    uint8_t shift = 0;
    int32_t offset = 0;
    uint8_t bytes = 0;
    bool multiple = false;  // one of those faulting whatever CCR says
};
bool checked_access(const uint8_t *code, uint32_t length, bool singles, CheckedAccess &a);

// The instructions that an IT (a half-word 0xBFxy with y != 0) makes conditional.
constexpr unsigned it_length(uint16_t it) {
    return (it & 1) ? 4 : (it & 2) ? 3 : (it & 4) ? 2 : 1;
}
// Whether an IT makes the instruction `offset` bytes into a block of `code` conditional.
bool covered_by_it(const uint8_t *code, uint32_t offset);

}  // namespace iss

#endif
