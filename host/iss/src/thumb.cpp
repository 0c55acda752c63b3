#include "thumb.h"

namespace iss {

namespace {
constexpr uint8_t kSp = 13, kPc = 15;

bool narrow(uint16_t hw, MemoryOp &op) {
    const unsigned rn = (hw >> 3) & 7;
    if ((hw >> 12) == 0x5) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
        op.write = ((hw >> 9) & 7) < 3;
        op.base = static_cast<uint8_t>(rn);
        op.loaded = op.write ? 0xFF : static_cast<uint8_t>(hw & 7);
        op.index = static_cast<uint8_t>((hw >> 6) & 7);
        return true;
    }
    if ((hw >> 13) == 0x3) {  // immediate offset: STR LDR (words) STRB LDRB
        const bool byte = (hw >> 12) & 1;
        op.write = ((hw >> 11) & 1) == 0;
        op.base = static_cast<uint8_t>(rn);
        op.loaded = op.write ? 0xFF : static_cast<uint8_t>(hw & 7);
        op.offset = static_cast<int32_t>(((hw >> 6) & 0x1F) * (byte ? 1 : 4));
        return true;
    }
    if ((hw >> 12) == 0x8) {  // STRH LDRH immediate
        op.write = ((hw >> 11) & 1) == 0;
        op.base = static_cast<uint8_t>(rn);
        op.loaded = op.write ? 0xFF : static_cast<uint8_t>(hw & 7);
        op.offset = static_cast<int32_t>(((hw >> 6) & 0x1F) * 2);
        return true;
    }
    if ((hw >> 12) == 0xC) {  // STM LDM: the first transfer is at the base
        op.write = ((hw >> 11) & 1) == 0;
        op.base = static_cast<uint8_t>((hw >> 8) & 7);
        return true;
    }
    return false;
}

bool wide(uint16_t hw1, uint16_t hw2, MemoryOp &op) {
    if ((hw1 & 0xFE00) != 0xF800)
        return false;  // load/store of a single item
    const uint8_t rn = hw1 & 0xF;
    if (rn == kPc || rn == kSp)
        return false;
    op.write = ((hw1 >> 4) & 1) == 0;
    op.base = rn;
    op.loaded = op.write ? 0xFF : static_cast<uint8_t>(hw2 >> 12);
    if (hw1 & 0x0080) {
        op.offset = hw2 & 0xFFF;
    } else if (hw2 & 0x0800) {  // 1PUW imm8: post-indexed forms access at the base
        const bool pre = (hw2 >> 10) & 1, up = (hw2 >> 9) & 1;
        const int32_t imm = hw2 & 0xFF;
        op.offset = pre ? (up ? imm : -imm) : 0;
    } else {
        op.index = hw2 & 0xF;
        op.shift = (hw2 >> 4) & 3;
    }
    return true;
}
}  // namespace

bool decode_memory_op(const uint8_t *code, uint32_t length, MemoryOp &op) {
    if (length < 2)
        return false;
    const uint16_t hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
    if (!starts_wide(hw1))
        return narrow(hw1, op);
    if (length < 4)
        return false;
    return wide(hw1, static_cast<uint16_t>(code[2] | (code[3] << 8)), op);
}

namespace {
// LDM and STM (not PUSH and POP), LDRD and STRD, LDREX and STREX.
bool checked_multiple(uint16_t hw1, uint16_t hw2, bool wide, CheckedAccess &a) {
    a.multiple = true;
    a.bytes = 4;
    if (!wide) {
        if ((hw1 >> 12) != 0xC)
            return false;
        a.base = static_cast<uint8_t>((hw1 >> 8) & 7);  // LDMIA, STMIA
        return true;
    }
    const uint8_t rn = hw1 & 0xF;
    if (rn == kSp || rn == kPc)
        return false;
    a.base = rn;
    if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM: DB starts 4 bytes a register below the base
        if ((hw1 & 0x0180) == 0x0100)
            a.offset = -4 * __builtin_popcount(hw2 & 0xDFFF);
        return (hw1 & 0x0180) == 0x0080 || (hw1 & 0x0180) == 0x0100;
    }
    if ((hw1 & 0xFE40) != 0xE840)
        return false;
    const bool pre = (hw1 >> 8) & 1, up = (hw1 >> 7) & 1, write_back = (hw1 >> 5) & 1;
    const int32_t imm = 4 * (hw2 & 0xFF);
    if (pre || write_back) {  // LDRD, STRD
        a.offset = pre ? (up ? imm : -imm) : 0;
        return true;
    }
    if ((hw1 & 0xFFE0) == 0xE840) {  // LDREX, STREX
        a.offset = imm;
        return true;
    }
    return false;  // the byte and halfword exclusives, TBB, TBH
}

// The width of a single load or store, 0 where it is a byte's or a hint.
uint8_t single_width(uint16_t hw1, uint16_t hw2, bool wide) {
    if (!wide) {
        if ((hw1 >> 12) == 0x5) {
            static constexpr uint8_t kWidths[] = {4, 2, 1, 1, 4, 2, 1, 2};
            return kWidths[(hw1 >> 9) & 7];
        }
        if ((hw1 >> 13) == 0x3)
            return (hw1 >> 12) & 1 ? 1 : 4;
        return (hw1 >> 12) == 0x8 ? 2 : 0;
    }
    const uint8_t width = static_cast<uint8_t>(1u << ((hw1 >> 5) & 3));
    const bool hint = ((hw1 >> 4) & 1) && (hw2 >> 12) == kPc && width < 4;
    return width == 8 || hint ? 0 : width;
}
}  // namespace

bool checked_access(const uint8_t *code, uint32_t length, bool singles, CheckedAccess &a) {
    if (length < 2)
        return false;
    const uint16_t hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
    const bool wide = starts_wide(hw1);
    if (wide && length < 4)
        return false;
    const uint16_t hw2 = wide ? static_cast<uint16_t>(code[2] | (code[3] << 8)) : 0;
    a = CheckedAccess{};
    if (checked_multiple(hw1, hw2, wide, a))
        return true;
    a = CheckedAccess{};
    MemoryOp op;
    if (!singles || !decode_memory_op(code, length, op) || (!wide && (hw1 >> 12) == 0xC))
        return false;
    a.bytes = single_width(hw1, hw2, wide);
    a.base = op.base;
    a.index = op.index;
    a.shift = op.shift;
    a.offset = op.offset;
    return a.bytes > 1;
}

bool done_by_its_access(const uint8_t *code, uint32_t length, unsigned &size, bool &sign_extends) {
    if (length < 2)
        return false;
    const uint16_t hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
    sign_extends = false;
    if (!starts_wide(hw1)) {
        size = 2;
        if ((hw1 >> 12) == 0x5) {  // register offset: LDRSB (3) and LDRSH (7) sign-extend
            const unsigned op = (hw1 >> 9) & 7;
            sign_extends = op == 3 || op == 7;
            return true;
        }
        return (hw1 >> 13) == 0x3 || (hw1 >> 12) == 0x8;  // immediate offset, STRH LDRH
    }
    if (length < 4 || (hw1 & 0xFE00) != 0xF800 || ((hw1 >> 5) & 3) == 3 || (hw1 & 0xF) == kPc)
        return false;
    const uint16_t hw2 = static_cast<uint16_t>(code[2] | (code[3] << 8));
    size = 4;
    const bool load = (hw1 >> 4) & 1;
    if (load && (hw2 >> 12) == kPc)
        return false;  // a branch, or a preload hint
    sign_extends = load && (hw1 & 0x100) != 0;
    if (hw1 & 0x0080)
        return true;  // imm12
    if ((hw2 & 0x0800) == 0)
        return (hw2 & 0x07C0) == 0;   // register offset
    return (hw2 & 0x0500) == 0x0400;  // imm8: pre-indexed without write-back (P = 1, W = 0)
}

bool covered_by_it(const uint8_t *code, uint32_t offset) {
    unsigned covered = 0;
    for (uint32_t at = 0; at < offset;) {
        const uint16_t hw = static_cast<uint16_t>(code[at] | (code[at + 1] << 8));
        if (covered > 0)
            --covered;
        if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0)
            covered = it_length(hw);
        at += starts_wide(hw) ? 4 : 2;
    }
    return covered > 0;
}

}  // namespace iss
