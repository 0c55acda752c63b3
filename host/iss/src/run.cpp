// Running: chunks of instructions between events, the core's time, the bus accesses and the
// polls and waits that skip ahead.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "format.h"
#include "hooks.h"
#include "iss/cortex_m3.h"
#include "vchip/poll.h"
#include "thumb.h"

namespace iss {

namespace {
using vchip::Time;

constexpr uint64_t kNoAddress = 0xFFFFFFFF;  // never a Thumb PC: runs end by our stops only
// A read of the same register with the same answer this few instructions after the previous
// one, with no other access between, is a poll.
constexpr uint64_t kPollWindow = 16;
constexpr unsigned kStackCheckBlocks = 16;
constexpr Time kLongestChunk = vchip::kMs;  // bounds how late a stop request is seen
}  // namespace

Time CortexM3::time_at(uint64_t instructions) const {
    if (instructions < base_instructions_)
        return base_time_;  // placed before a skip
    return base_time_ + vchip::cycles_to_time(instructions - base_instructions_, hz_);
}

Time CortexM3::now() const {
    return std::max(core_time(), chip_.now());
}

// From the instruction count given on, instructions count at the present clock, from the
// present time.
void CortexM3::rebase(uint64_t instructions) {
    base_time_ = std::max(time_at(instructions), chip_.now());
    base_instructions_ = instructions;
    hz_ = chip_.rcc.hclk_hz();
}

// Brings the chip up to the time at which the core has run `instructions`, firing the events
// due on the way.
void CortexM3::sync(uint64_t instructions) {
    const Time t = time_at(instructions);
    if (t > chip_.now())
        chip_.scheduler.advance_to(t);
    if (chip_.now() > t || chip_.rcc.hclk_hz() != hz_)
        rebase(instructions);
}

// After an access, the chunk must end sooner if an event is now due earlier than planned or an
// interrupt can be taken: both are dealt with between chunks.
void CortexM3::after_access(uint64_t instructions) {
    if (chip_.rcc.hclk_hz() != hz_)
        rebase(instructions);
    const Time t = time_at(instructions);
    if (t >= deadline_ || interrupt_to_take() >= 0) {
        budget_ = 0;
        return;
    }
    const Time next = std::min(deadline_, chip_.scheduler.next_event_time());
    const int64_t left =
        static_cast<int64_t>(vchip::time_to_cycles(next > t ? next - t : 0, hz_)) + 1;
    budget_ = std::min(budget_, left);
}

void CortexM3::note_access(uint32_t address, unsigned width, uint32_t value, bool write,
                           uint64_t instructions) {
    const BusAccess &access = recent_[recent_count_++ % recent_.size()] = {
        chip_.now(), address, value, static_cast<uint8_t>(width), write};
    if (access_observer_)
        access_observer_(access, instructions);
}

uint32_t CortexM3::mmio_read(uint32_t address, unsigned width) {
    const uint64_t at = access_position(address, false);
    sync(at);
    uint32_t value = chip_.bus.read(address, width);
    note_access(address, width, value, false, at);
    const bool repeat = last_was_read_ && address == last_address_ && value == last_value_ &&
                        at - last_read_instructions_ <= kPollWindow;
    if (repeat) {
        // Polling: nothing the core does can change the answer, so skip to when something can.
        const Time next = chip_.bus.next_change(address);
        if (next != vchip::kNever && next > chip_.now()) {
            fast_forward(address, next, at);
            value = chip_.bus.read(address, width);
            note_access(address, width, value, false, at);
        }
    }
    last_was_read_ = true;
    last_address_ = address;
    last_value_ = value;
    last_read_instructions_ = at;
    after_access(at);
    return value;
}

void CortexM3::mmio_write(uint32_t address, unsigned width, uint32_t value) {
    const uint64_t at = access_position(address, true);
    sync(at);
    chip_.bus.write(address, width, value);
    note_access(address, width, value, true, at);
    last_was_read_ = false;
    after_access(at);
}

void CortexM3::fast_forward(uint32_t address, Time change, uint64_t instructions) {
    vchip::pass_until_change(chip_.scheduler, chip_.bus, address, std::min(change, deadline_),
                             [this] { return interrupt_to_take() >= 0; });
    rebase(instructions);
    ++stats_.fast_forwards;
}

// WFI sleeps until an interrupt would preempt, PRIMASK or not (with PRIMASK set the core wakes
// and goes on after the WFI without taking it).
void CortexM3::wait_for_interrupt() {
    const int priority = active_.empty() ? vchip::Nvic::kThreadPriority : active_.back().priority;
    while (chip_.now() < deadline_ && chip_.nvic.next_to_take(priority) < 0) {
        const Time next = std::min(chip_.scheduler.next_event_time(), deadline_);
        if (next == vchip::kNever)
            break;  // nothing will ever wake it: stepping goes on
        chip_.scheduler.advance_to(next);
    }
    rebase(instructions_);
    ++stats_.fast_forwards;
}

bool CortexM3::stopped_in_wfi() const {
    const uint32_t pc = reg(Reg::Pc) & ~1u;
    uint16_t before[2] = {0, 0};
    if (read_memory(pc - 2, &before[1], 2) && (before[1] == kWfi || before[1] == kWfe)) {
        return true;
    }
    // The wide forms: f3af 8003 (wfi.w), f3af 8002 (wfe.w).
    return read_memory(pc - 4, before, 4) && before[0] == 0xF3AF &&
           (before[1] == 0x8003 || before[1] == 0x8002);
}

void CortexM3::on_block(uint32_t address, uint32_t size) {
    const BlockInfo &info = block_info(address, size);
    if (info.trap) {
        const std::string name = image_.symbol_at(address);
        raise_fault(FaultKind::DefaultHandler,
                    "entered " + (name.empty() ? std::string("a handler") : name) + " at " +
                        hex(address) + ", which never returns");
        uc_emu_stop(uc_);
        return;
    }
    if (stepping_) {
        if (info.watched)
            entry_observers_.at(address)(instructions_, core_time());
        return;  // a step counts its one instruction itself
    }
    // A request held back by a mask or a running handler is taken as soon as it may be (after
    // CPSIE, a BASEPRI write or a return): looked at only while one is waiting.
    if (budget_ <= 0 || (chip_.nvic.anything_to_take() && interrupt_to_take() >= 0)) {
        // Stopped before the block runs, so the count stays exact.
        stopped_by_us_ = true;
        stopped_before_block_ = address;
        uc_emu_stop(uc_);
        return;
    }
    if (info.watched)
        entry_observers_.at(address)(instructions_, core_time());
    budget_ -= info.count;
    block_start_instructions_ = instructions_;
    instructions_ += info.count;
    next_op_ = 0;
    last_position_ = 0;
    if (!active_.empty())
        stats_.handler_instructions += info.count;
    block_address_ = address;
    block_size_ = size;
    if (++blocks_since_stack_check_ >= kStackCheckBlocks) {
        blocks_since_stack_check_ = 0;
        const uint32_t sp = reg(Reg::Sp);
        if (sp < stack_bottom_) {
            raise_fault(FaultKind::StackOverflow,
                        "SP = " + hex(sp) + ", the stack ends at " + hex(stack_bottom_));
            uc_emu_stop(uc_);
        }
    }
}

// A step stops before the second instruction it meets.
void CortexM3::on_step(uint32_t) {
    if (++stepped_ > 1) {
        stopped_by_us_ = true;
        uc_emu_stop(uc_);
    }
}

void CortexM3::on_breakpoint(uint32_t address) {
    if (stepping_)
        return;  // a step ends after one instruction whatever is there
    if (skip_breakpoint_ && address == skip_breakpoint_at_) {
        skip_breakpoint_ = false;  // resuming from it: it has been reported already
        return;
    }
    skip_breakpoint_ = false;
    breakpoint_hit_ = true;
    stopped_by_us_ = true;
    // The block was counted whole on entry; the instructions from here on have not run.
    if (address - block_address_ < block_size_) {
        const unsigned not_run = instructions_in(address, block_address_ + block_size_);
        instructions_ -= not_run;
        if (!active_.empty())
            stats_.handler_instructions -= not_run;
    }
    uc_emu_stop(uc_);
}

void CortexM3::on_invalid_memory(uint32_t address, int size, bool write, bool fetch) {
    invalid_what_ = std::string(fetch   ? "fetch"
                                : write ? "write"
                                        : "read") +
                    " of " + std::to_string(size) + " byte(s) at " + hex(address);
}

RunResult CortexM3::finish(StopReason reason) {
    if (fault_)
        return *fault_;
    RunResult result;
    result.reason = reason;
    result.pc = reg(Reg::Pc) & ~1u;
    return result;
}

// One stretch of Unicorn's execution; returns what ended it when that ends the run.
RunResult CortexM3::run_chunk() {
    stopped_by_us_ = false;
    breakpoint_hit_ = false;
    invalid_what_.clear();
    const uint32_t pc = reg(Reg::Pc);
    // Unicorn's own instruction count is not used for steps: dropping it later flushes every
    // translation, which costs about a second.
    stopped_before_block_ = 0;
    const uc_err err = uc_emu_start(uc_, pc | 1, kNoAddress, 0, 0);
    // Once any code hook exists (a breakpoint), Unicorn leaves the PC at the previous block when
    // a block hook stops it, and resuming there would run that block twice.
    if (stopped_before_block_ != 0 && err == UC_ERR_OK && !fault_)
        set_reg(Reg::Pc, stopped_before_block_);
    if (fault_)
        return *fault_;
    switch (err) {
        case UC_ERR_OK:
            break;
        case UC_ERR_INSN_INVALID:
        case UC_ERR_EXCEPTION:
            // An interworking branch to an even address leaves the core out of Thumb state, and
            // the next instruction cannot run.
            if ((reg(Reg::Xpsr) & (1u << 24)) == 0) {
                raise_fault(FaultKind::NonThumbBranch, "the core left Thumb state");
            } else {
                uint16_t code[2] = {0, 0};
                read_memory(reg(Reg::Pc) & ~1u, code, 4);
                raise_fault(FaultKind::UndefinedInstruction,
                            "cannot execute " + hex(code[0], 4) +
                                (starts_wide(code[0]) ? " " + hex(code[1], 4) : ""));
            }
            return *fault_;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_WRITE_PROT:
        case UC_ERR_FETCH_PROT:
            raise_fault(FaultKind::UnmappedAccess,
                        invalid_what_.empty() ? uc_strerror(err) : invalid_what_);
            return *fault_;
        default:
            raise_fault(FaultKind::Unsupported, uc_strerror(err));
            return *fault_;
    }
    if (breakpoint_hit_)
        return finish(StopReason::Breakpoint);
    if (stepping_ && stepped_ > 0) {
        ++instructions_;
        if (!active_.empty())
            ++stats_.handler_instructions;
    }
    if (!stopped_by_us_ && stopped_in_wfi()) {
        sync();
        wait_for_interrupt();
    }
    RunResult go_on;
    go_on.reason = StopReason::ReachedTime;
    return go_on;
}

RunResult CortexM3::run_until(Time until) {
    if (fault_)
        return *fault_;
    deadline_ = until;
    const uint32_t start_pc = reg(Reg::Pc) & ~1u;
    skip_breakpoint_ = has_breakpoint(start_pc);
    skip_breakpoint_at_ = start_pc;
    for (;;) {
        sync();
        if (core_time() >= until)
            return finish(StopReason::ReachedTime);
        if (stop_requested_.exchange(false))
            return finish(StopReason::StopRequested);
        take_interrupts();
        if (fault_)
            return *fault_;
        if ((reg(Reg::Pc) & ~1u) != start_pc)
            skip_breakpoint_ = false;
        const Time t = core_time();
        const Time chunk_end =
            std::min({until, chip_.scheduler.next_event_time(), t + kLongestChunk});
        const uint64_t cycles = vchip::time_to_cycles(chunk_end > t ? chunk_end - t : 0, hz_);
        budget_ = std::max<int64_t>(1, static_cast<int64_t>(cycles));
        const RunResult result = run_chunk();
        if (result.reason != StopReason::ReachedTime) {
            sync();
            return result;
        }
    }
}

RunResult CortexM3::step_instruction() {
    if (fault_)
        return *fault_;
    deadline_ = vchip::kNever;
    sync();
    take_interrupts();
    if (fault_)
        return *fault_;
    // A hook on every instruction, for this step only; the translations made meanwhile carry
    // it, so they are dropped before and after.
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::step), this, 1, 0);
    drop_translations();
    stepping_ = true;
    stepped_ = 0;
    block_start_instructions_ = instructions_;
    RunResult result = run_chunk();
    stepping_ = false;
    uc_hook_del(uc_, hook);
    drop_translations();
    sync();
    if (result.reason == StopReason::ReachedTime)
        result = finish(StopReason::Stepped);
    return result;
}

}  // namespace iss
