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

}  // namespace iss
