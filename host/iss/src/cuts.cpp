// Requests on the cycle they arrive, and runs that end on theirs. Unicorn runs a translated block
// whole, and the core takes interrupts only between its runs; a block can be long (a straight run
// of code, up to a branch), so a request raised by an event in its middle would wait for its end.
// Instead, a block whose cycles would run past the next event is cut at the instruction boundary
// where the count reaches the event: a code hook there, for that one run, stops Unicorn, the event
// fires and its request is taken. An access to the bus that raises a request itself, or brings an
// event into the rest of its block, stops the run right after its instruction. The run's end is cut
// the same way. Blocks that cross neither run as before.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "cycles.h"
#include "hooks.h"
#include "iss/cortex_m3.h"
#include "thumb.h"

namespace iss {

namespace {
using vchip::Time;
}

// The first cycle count, from `from_cycles` (the core's time then), at which the core's time
// has reached `when`; UINT64_MAX for never.
uint64_t CortexM3::cycle_reaching(Time when, uint64_t from_cycles) const {
    if (when == vchip::kNever)
        return UINT64_MAX;
    const Time from = time_at(from_cycles);
    if (when <= from)
        return from_cycles;
    uint64_t c = cycles_within(when - from);
    if (duration(c) < when - from)
        ++c;
    return from_cycles + c;
}

void CortexM3::note_next_event(uint64_t cycles) {
    // With no line enabled no request can be taken, and no event is worth a cut; the run's end
    // always is, so that a run stops on the instruction boundary where it reaches its time.
    const Time event = chip_.nvic.any_enabled() ? chip_.scheduler.next_event_time() : vchip::kNever;
    event_cycle_ = cycle_reaching(std::min(event, deadline_), cycles);
}

// The instruction of the running block (whose cycles are charged from block_start_cycles_) before
// which the core's count first reaches the next event; 0 when that is only at its end. After an
// operand-timed instruction that starts before the event, the block is cut at once: its cycles
// are known only as it runs, and the rest of the block is looked at again as a block of its own.
uint32_t CortexM3::cut_point(uint32_t address, uint32_t size) const {
    const uint8_t *code = host_pointer(address, size);
    if (code == nullptr)
        return 0;
    TimingDecoder decoder;
    uint64_t start = block_start_cycles_ + block_start_wait_;
    uint32_t line = address >> 3;
    unsigned covered = 0;  // instructions still under an IT: never cut there (see on_cut)
    for (uint32_t at = 0; at + 1 < size;) {
        const uint16_t hw = static_cast<uint16_t>(code[at] | (code[at + 1] << 8));
        const InstructionTiming t = decoder.next(code + at, size - at);
        const uint32_t next = at + t.size;
        if (next + 1 >= size)
            return 0;  // the event comes during the last one: the block ends there anyway
        start += t.cycles + (t.literal ? block_latency_ : 0);
        if (!block_prefetch_ && ((address + next) >> 3) != line) {
            line = (address + next) >> 3;
            start += block_latency_;
        }
        covered = covered > 0 ? covered - 1 : 0;
        if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0)
            covered = it_length(hw);
        if (covered == 0 && (start >= event_cycle_ || t.operands != OperandTimed::No))
            return address + next;
        at = next;
    }
    return 0;
}

// Called by the block hook once the block is charged: when it would run past the next event, the
// run stops before it, to go on with the block cut (install_cut). True when it stopped.
bool CortexM3::cut_before_event(uint32_t address, uint32_t size) {
    if (cycles_ <= event_cycle_ || cut_.at != 0 || stepping_)
        return false;
    const uint32_t at = cut_point(address, size);
    if (at == 0)
        return false;
    unrun_from(address);
    budget_ += static_cast<int64_t>(block_charged_);  // the block runs in this chunk still
    cut_ = {at, address, size, 0, true, false};
    stopped_by_us_ = true;
    stopped_before_block_ = address;
    uc_emu_stop(uc_.get());
    return true;
}

// Between Unicorn's runs: the hook at the cut, and the block translated again to carry it.
void CortexM3::install_cut() {
    cut_.install = false;
    uc_hook hook = 0;
    if (uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::cut), this,
                    cut_.at, cut_.at) != UC_ERR_OK) {
        cut_ = Cut{};
        return;  // the block runs whole, as it would without cuts
    }
    cut_.hook = hook;
    uc_ctl_remove_cache(uc_.get(), cut_.block, cut_.block + cut_.size);
}

// After the run that carried the cut, reached or not: the block is translated plain again.
void CortexM3::remove_cut() {
    if (cut_.hook != 0) {
        uc_hook_del(uc_.get(), cut_.hook);
        uc_ctl_remove_cache(uc_.get(), cut_.block, cut_.block + cut_.size);
    }
    cut_ = Cut{};
}

// Unicorn does not stop at a code hook inside an IT (the instruction runs, and would again), so
// no cut is made there.
void CortexM3::on_cut(uint32_t address) {
    if (address != cut_.at || stepping_ || breakpoint_hit_ || cut_.hit)
        return;
    cut_.hit = true;
    stopped_by_us_ = true;
    unrun_from(address);
    uc_emu_stop(uc_.get());
}

// After an access of the instruction at `pc`: a request it can take now, or an event now due
// within the rest of the block, stops the run after this instruction. Unicorn stops inside the
// access, with the instruction's other effects undone and the PC at the block's start; only an
// instruction whose access is all it does can be finished here (a load's register written), and
// only outside an IT, whose state Unicorn leaves stale. Others end their block as they did.
void CortexM3::cut_after_access(uint32_t pc, bool write, unsigned width, uint32_t value) {
    // Only where the access is placed at its own instruction for sure.
    if (stepping_ || access_cut_.pending || fault_ || !access_matched_)
        return;
    const uint8_t *block = host_pointer(block_address_, block_size_);
    const uint32_t offset = pc - block_address_;
    unsigned size = 0;
    bool sign_extends = false;
    if (block == nullptr || offset >= block_size_ ||
        !done_by_its_access(block + offset, block_size_ - offset, size, sign_extends) ||
        offset + size >= block_size_ || covered_by_it(block, offset)) {
        return;
    }
    access_cut_.pending = true;
    access_cut_.next_pc = pc + size;
    access_cut_.reg = 0xFF;
    if (!write) {
        MemoryOp op;
        decode_memory_op(block + offset, block_size_ - offset, op);
        access_cut_.reg = op.loaded;
        const unsigned bits = 8 * width;
        access_cut_.value = sign_extends && bits < 32 && (value >> (bits - 1)) & 1
                                ? value | ~((1u << bits) - 1)
                                : value;
    }
    stopped_by_us_ = true;
    unrun_from(pc + size);
    uc_emu_stop(uc_.get());
}

void CortexM3::finish_access_cut() {
    if (!access_cut_.pending)
        return;
    access_cut_.pending = false;
    if (access_cut_.reg < 15)
        set_reg(static_cast<Reg>(access_cut_.reg), access_cut_.value);
    set_reg(Reg::Pc, access_cut_.next_pc);
}

}  // namespace iss
