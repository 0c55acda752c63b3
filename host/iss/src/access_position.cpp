// Where in its block a bus access happens. The registers Unicorn shows during an access are
// those of the accessing instruction, so the block's next load or store (of the same direction)
// whose address they form is the one; an access that none explains stays where the last was.
#include "decoded.h"

namespace iss {

uint64_t CortexM3::access_position(uint32_t address, bool write) {
    if (stepping_)
        return instructions_ + 1;
    Decoded::Block &block = decoded_->blocks[block_address_];
    if (block.size != block_size_) {
        block.size = block_size_;
        block.ops.clear();
        const uint8_t *code = host_pointer(block_address_, block_size_);
        for (uint32_t at = 0, position = 0; code != nullptr && at + 1 < block_size_; ++position) {
            MemoryOp op;
            if (decode_memory_op(code + at, block_size_ - at, op)) {
                op.position = static_cast<uint16_t>(position);
                block.ops.push_back(op);
            }
            at += starts_wide(static_cast<uint16_t>(code[at] | (code[at + 1] << 8))) ? 4 : 2;
        }
    }
    for (size_t i = next_op_; i < block.ops.size(); ++i) {
        const MemoryOp &op = block.ops[i];
        if (op.write != write)
            continue;
        uint32_t formed = reg(static_cast<Reg>(op.base)) + static_cast<uint32_t>(op.offset);
        if (op.index != 0xFF)
            formed += reg(static_cast<Reg>(op.index)) << op.shift;
        if (formed != address)
            continue;
        next_op_ = i + 1;
        last_position_ = op.position;
        break;
    }
    return block_start_instructions_ + last_position_ + 1;
}

Statistics CortexM3::statistics() const {
    Statistics s = stats_;
    s.instructions = instructions_;
    return s;
}

}  // namespace iss
