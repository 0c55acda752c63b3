/*
 * Walks Thumb code from an entry address, decoding without executing. The loop at the end fetches
 * halfwords through the caller's callback, has the narrow or wide decoder classify each
 * instruction, and acts on the step returned. The decoders pick out only encodings that affect
 * control flow; whatever they don't match counts as straight-line code.
 */
#include "thumb_loop.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// A handler reaches its loop after a prologue of a few instructions even at -O0.
constexpr int kMostInstructions = 64;

enum class Step { Next, Jump, Stop };

struct Decoded {
    Step step = Step::Next;
    uint32_t target = 0;    // for Jump
    const char *what = "";  // for Stop
};

Decoded stop(const char *what) {
    return {Step::Stop, 0, what};
}

int32_t sign_extend(uint32_t value, int bits) {
    const uint32_t sign = 1u << (bits - 1);
    // Flipping the sign bit and subtracting it carries the sign upwards: for 11 bits, 0x7FE
    // becomes 0x3FE, less 0x400 is -2.
    return static_cast<int32_t>((value ^ sign) - sign);
}

// First halfwords 0b11101, 0b11110 and 0b11111 begin a 32-bit instruction.
bool is_wide(uint16_t first) {
    return (first & 0xF800) >= 0xE800;
}

Decoded narrow(uint32_t at, uint16_t h) {
    if ((h & 0xF800) == 0xE000) {  // B: unconditional
        // Offsets count halfwords from the instruction's address plus 4, so 0xE7FE gives -2 * 2 +
        // 4 = 0, a branch to itself.
        return {Step::Jump, at + 4 + static_cast<uint32_t>(sign_extend(h & 0x7FFu, 11) * 2), ""};
    }
    if ((h & 0xF000) == 0xD000) {
        const unsigned condition = (h >> 8) & 0xF;
        return stop(condition == 0xF   ? "a supervisor call"
                    : condition == 0xE ? "an undefined instruction"
                                       : "a conditional branch");
    }
    // Bit 7 is the register number's top bit, apart from the low three: 0x4687 gives 8 | 7 = 15.
    const unsigned high_rd = ((h >> 4) & 8u) | (h & 7u);
    if (((h & 0xFF00) == 0x4400 || (h & 0xFF00) == 0x4600) && high_rd == 15) {
        return stop("a write to the pc");  // ADD or MOV with a high register
    }
    if ((h & 0xFF00) == 0x4700) {
        return stop("a BX or BLX");
    }
    if ((h & 0xFF00) == 0xBD00) {
        return stop("a pop into the pc");
    }
    if ((h & 0xF500) == 0xB100) {
        return stop("a compare and branch");
    }
    if ((h & 0xFF00) == 0xBE00) {
        return stop("a breakpoint");
    }
    // With a zero low nibble these are hints such as NOP, which fall through to the next
    // instruction.
    if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) {
        return stop("an IT block");
    }
    return {};
}

Decoded wide(uint32_t at, uint16_t h1, uint16_t h2) {
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000) != 0) {  // branches and miscellaneous control
        // Tested before bit 12, which a BL has set as well.
        if ((h2 & 0x4000) != 0) {
            return stop("a call");
        }
        if ((h2 & 0x1000) != 0) {  // B.W: unconditional
            const uint32_t s = (h1 >> 10) & 1u;
            // J1 and J2 are stored inverted against the sign, so a short backward branch, with
            // both set, yields ones here.
            const uint32_t i1 = ~(((h2 >> 13) & 1u) ^ s) & 1u;
            const uint32_t i2 = ~(((h2 >> 11) & 1u) ^ s) & 1u;
            const uint32_t offset =
                (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
            return {Step::Jump, at + 4 + static_cast<uint32_t>(sign_extend(offset, 25)), ""};
        }
        // Condition values 0b111x are no conditions but mark system instructions such as MSR and
        // barriers.
        if (((h1 >> 7) & 7u) != 7u) {
            return stop("a conditional branch");
        }
        return h1 == 0xF3DE ? stop("an exception return") : Decoded{};  // SUBS PC, LR
    }
    if ((h1 & 0xFF70) == 0xF850 && (h2 >> 12) == 15) {
        return stop("a load into the pc");
    }
    // Bit 15 of the register list is the pc; the masks ignore the write-back bit.
    if (((h1 & 0xFFD0) == 0xE890 || (h1 & 0xFFD0) == 0xE910) && (h2 & 0x8000) != 0) {
        return stop("a load into the pc");
    }
    if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) {
        return stop("a table branch");
    }
    return {};
}

std::string at_address(const char *what, uint32_t address) {
    char text[96];
    std::snprintf(text, sizeof text, "%s at 0x%08X", what, address);
    return text;
}
}  // namespace

std::string endless_loop_fault(uint32_t entry, const ReadHalf &read) {
    std::vector<uint32_t> run;
    uint32_t at = entry;
    for (int count = 0; count < kMostInstructions; ++count) {
        uint16_t first = 0;
        uint16_t second = 0;
        const bool wide_instruction = read(at, first) && is_wide(first);
        if (!read(at, first) || (wide_instruction && !read(at + 2, second))) {
            return at_address("the code runs out of the image", at);
        }
        // Recorded before decoding, so that a branch to itself finds its own address.
        run.push_back(at);
        const Decoded d = wide_instruction ? wide(at, first, second) : narrow(at, first);
        if (d.step == Step::Stop) {
            return at_address(d.what, at);
        }
        if (d.step == Step::Jump) {
            // Only starts of instructions already run match; a jump to anywhere else is followed,
            // within the same limit.
            if (std::find(run.begin(), run.end(), d.target) != run.end()) {
                return "";
            }
            at = d.target;
        } else {
            at += wide_instruction ? 4 : 2;
        }
    }
    return at_address("no loop within the first instructions", entry);
}
