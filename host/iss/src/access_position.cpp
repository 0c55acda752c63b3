// Where in its block a bus access happens. The registers Unicorn shows during an access are
// those of the accessing instruction, so the block's next load or store (of the same direction)
// whose address they form is the one; an access that none explains stays where the last was.
// The access is placed at the end of its instruction's cycles.
#include <algorithm>

#include "cycles.h"
#include "decoded.h"

namespace iss {

namespace {
const MemoryOp kBlockStart{0, 0, 1, 0};  // before any op is matched: the first instruction
}

// The loads and stores of the running block, decoded at its first access.
const std::vector<MemoryOp> &CortexM3::running_ops() {
    uint32_t &slot =
        block_info_ != &other_block_ ? block_info_->decoded : decoded_->elsewhere[block_address_];
    if (slot != 0 && slot <= decoded_->blocks.size()) {
        const Decoded::Block &known = decoded_->blocks[slot - 1];
        if (known.address == block_address_ && known.size == block_size_)
            return known.ops;
    }
    Decoded::Block block;
    block.address = block_address_;
    block.size = block_size_;
    const uint8_t *code = host_pointer(block_address_, block_size_);
    TimingDecoder decoder;
    unsigned cycles = 0, literals = 0;
    for (uint32_t at = 0, position = 0; code != nullptr && at + 1 < block_size_; ++position) {
        const InstructionTiming t = decoder.next(code + at, block_size_ - at);
        cycles += t.cycles;
        literals += t.literal ? 1 : 0;
        MemoryOp op;
        if (decode_memory_op(code + at, block_size_ - at, op)) {
            op.position = static_cast<uint16_t>(position);
            op.byte = static_cast<uint16_t>(at);
            op.cycles = static_cast<uint16_t>(cycles);
            op.literals = static_cast<uint8_t>(std::min(literals, 255u));
            block.ops.push_back(op);
        }
        at += t.size;
    }
    decoded_->blocks.push_back(std::move(block));
    slot = static_cast<uint32_t>(decoded_->blocks.size());
    return decoded_->blocks.back().ops;
}

uint64_t CortexM3::access_position(uint32_t address, bool write, uint32_t &pc, unsigned &index,
                                   unsigned &loaded, const uint32_t *regs) {
    if (stepping_) {
        // A step's hook on every instruction keeps the PC at the accessing one.
        pc = reg(Reg::Pc) & ~1u;
        index = 0;
        loaded = 0xFF;
        uint8_t code[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        read_memory(pc, code, 4);
        return cycles_ + TimingDecoder().next(code, 4).cycles;
    }
    const std::vector<MemoryOp> &ops = running_ops();
    // The snapshot has R0-R12, SP and LR at their own numbers; PC, never a base, is asked.
    const auto value = [&](unsigned r) {
        return regs != nullptr && r < 15 ? regs[r] : reg(static_cast<Reg>(r));
    };
    access_matched_ = false;
    for (size_t i = next_op_; i < ops.size(); ++i) {
        const MemoryOp &op = ops[i];
        if (op.write != write)
            continue;
        uint32_t formed = value(op.base) + static_cast<uint32_t>(op.offset);
        if (op.index != 0xFF)
            formed += value(op.index) << op.shift;
        if (formed != address)
            continue;
        next_op_ = i + 1;
        last_op_ = &op;
        access_matched_ = true;
        break;
    }
    const MemoryOp &op = last_op_ != nullptr ? *last_op_ : kBlockStart;
    pc = block_address_ + op.byte;
    index = op.position;
    loaded = op.loaded;
    uint64_t waits = block_start_wait_ + uint64_t{block_latency_} * op.literals;
    if (!block_prefetch_ && block_latency_ != 0) {
        const uint32_t lines = ((block_address_ + op.byte) >> 3) - (block_address_ >> 3);
        waits += uint64_t{block_latency_} * lines;
    }
    return block_start_cycles_ + waits + op.cycles + block_operand_cycles_;
}

Statistics CortexM3::statistics() const {
    Statistics s = stats_;
    s.instructions = instructions_;
    s.cycles = cycles_;
    return s;
}

}  // namespace iss
