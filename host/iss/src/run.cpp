// Running: chunks of instructions between events, the core's time, the bus accesses and the
// polls and waits that skip ahead.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <numeric>

#include "format.h"
#include "hooks.h"
#include "iss/cortex_m3.h"
#include "vchip/poll.h"
#include "cycles.h"
#include "thumb.h"

namespace iss {

namespace {
using vchip::Time;

constexpr uint64_t kNoAddress = 0xFFFFFFFF;  // never a Thumb PC: runs end by our stops only
constexpr unsigned kStackCheckBlocks = 16;
constexpr Time kLongestChunk = vchip::kMs;  // bounds how late a stop request is seen
constexpr uint32_t kNoLine = 0;
constexpr uint32_t kCcr = 0xE000ED14;

constexpr int kSnapshot[16] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,   UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
};

// The 64-bit flash line of an address, counted from 1 so that 0 is none.
uint32_t line_of(uint32_t address) {
    return (address - CortexM3::kFlashBase) / 8 + 1;
}

uint64_t div_up(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}
}  // namespace

void CortexM3::set_clock(uint32_t hz) {
    hz_ = hz;
    const uint64_t common = std::gcd<uint64_t>(vchip::kS, hz);
    ps_ratio_ = vchip::kS / common;
    hz_ratio_ = hz / common;
}

Time CortexM3::duration(uint64_t cycles) const {
    const unsigned __int128 p = static_cast<unsigned __int128>(cycles) * ps_ratio_;
    return vchip::fits_64(p) ? static_cast<uint64_t>(p) / hz_ratio_
                             : vchip::cycles_to_time(cycles, hz_);
}

uint64_t CortexM3::cycles_within(Time t) const {
    const unsigned __int128 p = static_cast<unsigned __int128>(t) * hz_ratio_;
    return vchip::fits_64(p) ? static_cast<uint64_t>(p) / ps_ratio_ : vchip::time_to_cycles(t, hz_);
}

Time CortexM3::time_at(uint64_t cycles) const {
    if (cycles < base_cycles_)
        return base_time_;  // placed before a skip
    return base_time_ + duration(cycles - base_cycles_);
}

Time CortexM3::now() const {
    return std::max(core_time(), chip_.now());
}

// From the cycle count given on, cycles count at the present clock, from the present time.
void CortexM3::rebase(uint64_t cycles) {
    base_time_ = std::max(time_at(cycles), chip_.now());
    base_cycles_ = cycles;
    set_clock(chip_.rcc.hclk_hz());
}

// Brings the chip up to the time at which the core has run `cycles`, firing the events due on
// the way.
void CortexM3::sync(uint64_t cycles) {
    const Time t = time_at(cycles);
    if (t > chip_.now())
        chip_.scheduler.advance_to(t);
    if (chip_.now() > t || chip_.rcc.hclk_hz() != hz_)
        rebase(cycles);
}

void CortexM3::charge(uint64_t cycles) {
    cycles_ += cycles;
    budget_ -= static_cast<int64_t>(cycles);
}

// The pipeline refill P after a taken branch (Cortex-M3 TRM: 1 to 3). Taken here as 2, and 3 for
// a 32-bit target that is not word aligned, whose two halves take two fetches.
unsigned CortexM3::refill(uint32_t target) const {
    uint16_t first = 0;
    if ((target & 2) != 0 && read_memory(target, &first, 2) && starts_wide(first))
        return 3;
    return 2;
}

// Flash wait states for a block about to run (STM32F103 reference manual, embedded flash:
// FLASH_ACR LATENCY, prefetch buffer of two 64-bit lines). With the prefetch buffer on,
// straight-line fetches are hidden and only a branch (or an exception's entry or return) to a
// line that is neither the one held nor the next one waits LATENCY. With it off, every new line
// waits. Literal loads are data reads of the flash, outside the buffer: LATENCY each.
// Inlined into the block hook, which runs for every block.
[[gnu::always_inline]] inline unsigned CortexM3::fetch_wait(uint32_t address, uint32_t size,
                                                            const BlockInfo &info) {
    const bool jump = branched_ || address != last_end_;
    block_branched_ = branched_;
    branched_ = false;
    last_end_ = address + size;
    held_before_ = held_line_;
    block_start_wait_ = 0;
    if (address - kFlashBase >= kFlashSize) {
        held_line_ = kNoLine;
        block_latency_ = 0;
        return 0;
    }
    const unsigned latency = chip_.flash.latency();
    block_latency_ = latency;
    block_prefetch_ = chip_.flash.prefetch();
    const uint32_t first = line_of(address), last = line_of(address + size - 1);
    held_line_ = last;
    if (latency == 0)
        return 0;
    unsigned later_lines = 0;
    if (block_prefetch_) {
        const bool buffered = first == held_before_ || first == held_before_ + 1;
        block_start_wait_ = jump && !buffered ? latency : 0;
    } else {
        block_start_wait_ = first == held_before_ ? 0 : latency;
        later_lines = last - first;
    }
    return block_start_wait_ + latency * (later_lines + info.literals);
}

// After an access, the chunk must end sooner if an event is now due earlier than planned or an
// interrupt can be taken: both are dealt with between chunks. True when the run should stop
// right after the accessing instruction: a request it may take now, or an event now due before
// its block ends (see cut_after_access).
bool CortexM3::after_access(uint64_t cycles) {
    if (chip_.rcc.hclk_hz() != hz_)
        rebase(cycles);
    note_next_event(cycles);
    const bool request = interrupt_to_take() >= 0;
    const Time t = time_at(cycles);
    if (t >= deadline_ || request) {
        budget_ = 0;
        return request;
    }
    const Time next = std::min(deadline_, chip_.scheduler.next_event_time());
    const uint64_t left = cycles_within(next > t ? next - t : 0) + 1;
    // The cycles of the running block after this access are charged already.
    const int64_t charged = static_cast<int64_t>(cycles_ - std::min(cycles_, cycles));
    budget_ = std::min(budget_, static_cast<int64_t>(left) - charged);
    return cycles_ > event_cycle_;
}

void CortexM3::note_access(uint32_t address, unsigned width, uint32_t value, bool write,
                           uint64_t cycles, uint64_t instructions) {
    const BusAccess &access = recent_[recent_count_++ % recent_.size()] = {
        chip_.now(), cycles, address, value, static_cast<uint8_t>(width), write};
    if (access_observer_)
        access_observer_(access, instructions);
}

uint32_t CortexM3::mmio_read(uint32_t address, unsigned width) {
    uint32_t pc = 0;
    unsigned index = 0, loaded = 0xFF;
    const uint64_t at = access_position(address, false, pc, index, loaded);
    const uint64_t instructions = block_start_instructions_ + index + 1;
    sync(at);
    uint32_t value = chip_.bus.read(address, width);
    note_access(address, width, value, false, at, instructions);
    if (stepping_) {
        reads_.clear();
        after_access(at);
        return value;
    }
    PollRead read;
    read.block = block_address_;
    read.pc = pc;
    read.address = address;
    read.value = value;
    read.cycles = at;
    read.instructions = instructions;
    read.quiet_until = chip_.scheduler.next_event_time();
    // A store since the last read may have changed what the loop sees.
    if (stored_)
        reads_.clear();
    // The registers matter only to a read that repeats one kept, at the same instruction: the
    // first of a poll goes without, and the poll is recognised a round later (a skip lands where
    // the rounds would have, whichever round it starts from). Nothing has run since the access:
    // they are still the accessing instruction's.
    for (size_t i = 0; i < reads_.size(); ++i) {
        if (reads_[i].pc == pc && reads_[i].block == block_address_) {
            uc_reg_read_batch(uc_.get(), const_cast<int *>(kSnapshot), snapshot_to_.data(), 16);
            read.regs = snapshot_;
            read.has_regs = true;
            // The register the read loads into is overwritten by it: what it held is dead.
            if (loaded < 13)
                read.regs[loaded] = 0;
            break;
        }
    }
    read.after_event = !reads_.empty() && chip_.now() >= reads_.back().quiet_until;
    stored_ = block_last_store_ > index + 1;  // a store after this read in its block
    // A read that repeats none kept cannot close a round.
    if (read.has_regs && skip_poll(read, width, value))
        reads_.clear();
    reads_.push_back(read);
    if (after_access(read.cycles))
        cut_after_access(pc, false, width, value);
    return value;
}

void CortexM3::mmio_write(uint32_t address, unsigned width, uint32_t value) {
    uint32_t pc = 0;
    unsigned index = 0, loaded = 0xFF;
    const uint64_t at = access_position(address, true, pc, index, loaded);
    sync(at);
    chip_.bus.write(address, width, value);
    if (address - kCcr < 4 && chip_.scb.traps_unaligned() != checks_singles_) {
        rehook_ = true;  // between runs: no translation is dropped while it runs
        budget_ = 0;
    }
    note_access(address, width, value, true, at, block_start_instructions_ + index + 1);
    reads_.clear();
    if (after_access(at))
        cut_after_access(pc, true, width, value);
}

// A poll at a fixed point: this read repeats one earlier at the same instruction, with the same
// answer and the same registers, every read between them repeats the one a round before it, and
// no store, bus write or exception came between (nor an event, when the round has other reads).
// Until one of the registers it reads can change, every round is the same: whole rounds are
// skipped, and this read becomes the one of the round that lands at or just after that moment
// (before it when another read of the round would come after it), so the loop's phase stays that of
// the real core. On a skip `read` and `value` become the landing round's.
bool CortexM3::skip_poll(PollRead &read, uint32_t width, uint32_t &value) {
    uint64_t latest = 0;
    const std::optional<size_t> first = poll_round(read, latest);
    if (!first || interrupt_to_take() >= 0)
        return false;
    const PollRead &earlier = reads_[*first];
    const uint64_t period = read.cycles - earlier.cycles;
    const uint64_t period_instructions = read.instructions - earlier.instructions;
    const uint64_t rounds = rounds_to_skip(read, *first + 1, period, latest);
    if (rounds == 0)
        return false;
    skip_rounds(read, width, value, rounds * period, rounds * period_instructions);
    return true;
}

// The kept read that `read` repeats a round later, when the poll is at a fixed point (see
// skip_poll); `latest` is then the last read of the round before this one, from the round's start.
std::optional<size_t> CortexM3::poll_round(const PollRead &read, uint64_t &latest) const {
    const size_t n = reads_.size();
    size_t j = n;
    while (j-- > 0) {
        if (reads_[j].pc == read.pc && reads_[j].block == read.block)
            break;
    }
    if (j >= n)
        return std::nullopt;
    const PollRead &earlier = reads_[j];
    if (!earlier.has_regs || earlier.address != read.address || earlier.value != read.value ||
        earlier.regs != read.regs || read.cycles <= earlier.cycles) {
        return std::nullopt;
    }
    const size_t k = n - j;  // reads a round
    if (j + 1 < k)
        return std::nullopt;  // the round before is not all there
    // With other reads in the round, an event since the first of them may have changed what they
    // would answer now; alone, this read's answer is asked again after the skip.
    if (k > 1 && read.after_event)
        return std::nullopt;
    latest = 0;
    for (size_t i = j + 1; i < n; ++i) {
        const PollRead &a = reads_[i], &b = reads_[i - k];
        if (a.pc != b.pc || a.block != b.block || a.address != b.address || a.value != b.value ||
            a.after_event) {
            return std::nullopt;
        }
        latest = std::max(latest, a.cycles - earlier.cycles);
    }
    return j;
}

// How many rounds of `period` cycles the poll closed by `read` skips, the round's other reads
// being the kept ones from `others` on: up to the next change of a register the round reads, or
// to the run's end, and fewer when an interrupt comes on the way. The chip's time is
// passed to the landing. 0 when there is nothing to skip.
uint64_t CortexM3::rounds_to_skip(const PollRead &read, size_t others, uint64_t period,
                                  uint64_t latest) {
    const size_t n = reads_.size();
    const auto next_change = [&] {
        Time t = chip_.bus.next_change(read.address);
        for (size_t i = others; i < n; ++i)
            t = std::min(t, chip_.bus.next_change(reads_[i].address));
        return t;
    };
    const Time start = time_at(read.cycles);
    // Cycles from this read to `t`, rounded up.
    const auto cycles_to = [&](Time t) -> uint64_t {
        if (t <= start)
            return 0;
        uint64_t c = cycles_within(t - start);
        if (duration(c) < t - start)
            ++c;
        return c;
    };
    // Rounds whose reads all come before `t`, this round's own read excepted.
    const auto rounds_before = [&](Time t) -> uint64_t {
        const uint64_t d = cycles_to(t);
        return d > latest ? (d - 1 - latest) / period + 1 : 0;
    };
    // Rounds to land at or just after `t`, whatever the other reads.
    const auto rounds_past = [&](Time t) { return div_up(cycles_to(t), period); };
    // Rounds to land on the last round whose reads all come before `t`.
    const auto rounds_within = [&](Time t) {
        const uint64_t d = cycles_to(t);
        return d > latest ? (d - 1 - latest) / period : 0;
    };
    // Rounds to skip for a change at `change`; past the run's end, to the last round before that
    // end, from which the run goes on to stop on the instruction that reaches it.
    const auto rounds_for = [&](Time change) {
        uint64_t r = change == vchip::kNever ? UINT64_MAX : rounds_before(change);
        if (deadline_ < change)
            r = std::min(r, rounds_within(deadline_));
        return r;
    };
    const Time change = next_change();
    if (std::min(change, deadline_) == vchip::kNever || change <= chip_.now())
        return 0;
    uint64_t rounds = rounds_for(change);
    const auto landing = [&] { return time_at(read.cycles + rounds * period); };
    Time bound = change, land = landing();
    bool interrupted = false;
    vchip::pass_until(
        chip_.scheduler, land,
        [&] {
            // Asked after every event: worked out again only when the change came nearer.
            const Time nearer = next_change();
            if (nearer < bound) {
                bound = nearer;
                rounds = std::min(rounds, rounds_for(nearer));
                // An event that brought a change nearer did so from its own time on.
                rounds = std::max(rounds, rounds_past(chip_.now()));
                land = landing();
            }
            return land;
        },
        [&] { return interrupted = interrupt_to_take() >= 0; });
    if (interrupted)
        rounds = std::min(rounds, std::max<uint64_t>(1, rounds_past(chip_.now())));
    return rounds;
}

// The core past the skipped rounds, and the poll's read made again where they land.
void CortexM3::skip_rounds(PollRead &read, uint32_t width, uint32_t &value, uint64_t skipped,
                           uint64_t skipped_instructions) {
    // The chunk goes on from the landing: after_access bounds it by the next event from there.
    cycles_ += skipped;
    block_start_cycles_ += skipped;
    instructions_ += skipped_instructions;
    block_start_instructions_ += skipped_instructions;
    if (!active_.empty())
        stats_.handler_instructions += skipped_instructions;
    read.cycles += skipped;
    read.instructions += skipped_instructions;
    ++stats_.fast_forwards;
    sync(read.cycles);
    value = chip_.bus.read(read.address, width);
    read.value = value;
    read.quiet_until = chip_.scheduler.next_event_time();
    read.after_event = false;
    note_access(read.address, width, value, false, read.cycles, read.instructions);
}

// WFI sleeps until an interrupt would preempt, PRIMASK or not (with PRIMASK set the core wakes
// and goes on after the WFI without taking it).
void CortexM3::wait_for_interrupt() {
    const int priority = active_.empty() ? vchip::Nvic::kThreadPriority : active_.back().priority;
    // In HardFault (-1) no interrupt wakes it.
    while (chip_.now() < deadline_ && chip_.nvic.next_to_take(std::max(priority, 0)) < 0) {
        const Time next = std::min(chip_.scheduler.next_event_time(), deadline_);
        if (next == vchip::kNever)
            break;  // nothing will ever wake it: stepping goes on
        chip_.scheduler.advance_to(next);
    }
    rebase(cycles_);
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

// Here, beside the block hook that asks it for every block, so that it can be inlined there.
[[gnu::always_inline]] inline CortexM3::BlockInfo &CortexM3::block_info(uint32_t address,
                                                                        uint32_t size) {
    if (address - kFlashBase < kFlashSize) {
        BlockInfo &info = flash_blocks_[(address - kFlashBase) / 2];
        if (info.size != size)
            analyse(address, size, info);
        return info;
    }
    other_block_ = BlockInfo{};
    analyse(address, size, other_block_);
    return other_block_;
}

void CortexM3::on_block(uint32_t address, uint32_t size) {
    if (!flash_undo_.empty())
        undo_flash_stores();  // before the block is fetched from flash
    BlockInfo &info = block_info(address, size);
    if (info.trap) {
        const std::string name = image_.symbol_at(address);
        raise_fault(FaultKind::DefaultHandler,
                    "entered " + (name.empty() ? std::string("a handler") : name) + " at " +
                        hex(address) + ", which never returns");
        uc_emu_stop(uc_.get());
        return;
    }
    if (stepping_) {
        if (info.watched)
            entry_observers_.at(address)(instructions_, core_time());
        return;  // a step counts its one instruction itself
    }
    // The last block's branch, now that its target is known: taken when it always is or when
    // this block is not its fall-through.
    if (pending_branch_ != static_cast<uint8_t>(BranchKind::None)) {
        if (pending_branch_ == static_cast<uint8_t>(BranchKind::Always) ||
            address != pending_fall_through_) {
            charge(info.refill);
            branched_ = true;
        }
        pending_branch_ = static_cast<uint8_t>(BranchKind::None);
    }
    // A request held back by a mask or a running handler is taken as soon as it may be (after
    // CPSIE, a BASEPRI write or a return): looked at only while one is waiting.
    if (budget_ <= 0 || (chip_.nvic.anything_to_take() && interrupt_to_take() >= 0)) {
        // Stopped before the block runs, so the count stays exact.
        stopped_by_us_ = true;
        stopped_before_block_ = address;
        uc_emu_stop(uc_.get());
        return;
    }
    if (return_deferred_) {
        // The return did not tail-chain after all: the code it returned to runs.
        return_deferred_ = false;
        charge(kReturnCycles);
        stats_.handler_cycles += kReturnCycles;
    }
    // Seen once, not again when the block runs after a stop to cut it.
    if (info.watched && !(cut_.hook != 0 && address == cut_.block))
        entry_observers_.at(address)(instructions_, core_time());
    block_start_cycles_ = cycles_;
    block_operand_cycles_ = 0;
    operand_timed_at_ = 0;
    block_charged_ = info.cycles + fetch_wait(address, size, info);
    charge(block_charged_);
    block_last_store_ = info.last_store;
    if (info.last_store != 0)
        stored_ = true;
    pending_branch_ = info.end;
    pending_fall_through_ = address + size;
    block_start_instructions_ = instructions_;
    instructions_ += info.count;
    next_op_ = 0;
    last_op_ = nullptr;
    if (!active_.empty())
        stats_.handler_instructions += info.count;
    block_address_ = address;
    block_size_ = size;
    block_info_ = &info;
    if (++blocks_since_stack_check_ >= kStackCheckBlocks) {
        blocks_since_stack_check_ = 0;
        // The main stack's: a process stack is the image's own business.
        const uint32_t sp = reg(Reg::Msp);
        if (sp < stack_bottom_) {
            raise_fault(FaultKind::StackOverflow,
                        "SP = " + hex(sp) + ", the stack ends at " + hex(stack_bottom_));
            uc_emu_stop(uc_.get());
            return;
        }
    }
    cut_before_event(address, size);
}

// A step stops before the second instruction it meets.
void CortexM3::on_step(uint32_t) {
    if (++stepped_ > 1) {
        stopped_by_us_ = true;
        uc_emu_stop(uc_.get());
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
    if (cut_.hit && address == cut_.at)
        return;  // a cut stopped the run here first: the breakpoint is met when it goes on
    breakpoint_hit_ = true;
    stopped_by_us_ = true;
    unrun_from(address);
    uc_emu_stop(uc_.get());
}

// The block was counted whole on entry; the instructions from `address` on have not run.
void CortexM3::unrun_from(uint32_t address) {
    if (address - block_address_ < block_size_) {
        const unsigned not_run = instructions_in(address, block_address_ + block_size_);
        instructions_ -= not_run;
        if (!active_.empty())
            stats_.handler_instructions -= not_run;
        if (address == block_address_) {
            // Not even fetched: it will be again, as it was.
            cycles_ -= block_charged_;
            held_line_ = held_before_;
            branched_ = block_branched_;
        } else {
            unsigned literals = 0;
            const uint64_t run = cycles_before(block_address_, address, literals);
            const BlockInfo &info = block_info(block_address_, block_size_);
            cycles_ -= info.cycles - run + block_latency_ * (info.literals - literals);
            // Without the prefetch buffer, the lines past the last one that ran were not needed.
            if (!block_prefetch_ && block_latency_ != 0) {
                const uint32_t last = (block_address_ + block_size_ - 1) >> 3;
                cycles_ -= block_latency_ * (last - ((address - 1) >> 3));
                held_line_ -= last - ((address - 1) >> 3);
            }
        }
        // An operand-timed instruction here has counted its cycles, and will again.
        if (operand_timed_at_ == address)
            cycles_ -= operand_timed_extra_;
        operand_timed_at_ = 0;
        pending_branch_ = static_cast<uint8_t>(BranchKind::None);
        last_end_ = address;
    }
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
    uc_err err = UC_ERR_OK;
    for (;;) {
        stopped_by_us_ = false;
        breakpoint_hit_ = false;
        invalid_what_.clear();
        const uint32_t pc = reg(Reg::Pc);
        // Unicorn's own instruction count is not used for steps: dropping it later flushes every
        // translation, which costs about a second.
        stopped_before_block_ = 0;
        err = uc_emu_start(uc_.get(), pc | 1, kNoAddress, 0, 0);
        if (!flash_undo_.empty())
            undo_flash_stores();
        // Stopped before a block to cut it: it runs now with the cut's hook.
        if (cut_.install && err == UC_ERR_OK && !fault_) {
            set_reg(Reg::Pc, stopped_before_block_);
            install_cut();
            continue;
        }
        // A branch to code in SRAM, not fetchable yet: nothing of it has run, and the chunk goes
        // on from there once it is.
        if ((err != UC_ERR_FETCH_PROT && err != UC_ERR_FETCH_UNMAPPED) || sram_executable_ ||
            fault_ || (reg(Reg::Pc) & ~1u) - kSramBase >= kSramSize) {
            break;
        }
        map_sram(true);
    }
    remove_cut();
    if (pending_fault_.cfsr != 0 && err == UC_ERR_OK && !fault_) {
        take_fault();
        if (fault_)
            return *fault_;
        RunResult go_on;
        go_on.reason = StopReason::ReachedTime;
        return go_on;
    }
    // Once any code hook exists (a breakpoint), Unicorn leaves the PC at the previous block when
    // a block hook stops it, and resuming there would run that block twice.
    if (stopped_before_block_ != 0 && err == UC_ERR_OK && !fault_)
        set_reg(Reg::Pc, stopped_before_block_);
    if (err == UC_ERR_OK && !fault_)
        finish_access_cut();
    access_cut_.pending = false;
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
        if (chip_.take_reset())
            system_reset();  // the watchdog's, during the last chunk
        if (!sram_placed_)
            place_sram();  // between chunks, where no access is under way
        if (rehook_)
            update_alignment_hooks();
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
        const uint64_t cycles = cycles_within(chunk_end > t ? chunk_end - t : 0);
        budget_ = std::max<int64_t>(1, static_cast<int64_t>(cycles));
        note_next_event(cycles_);
        const RunResult result = run_chunk();
        if (result.reason != StopReason::ReachedTime) {
            sync();
            return result;
        }
    }
}

// The cycles of the one instruction a step ran at `pc`, as a block of its own would count them;
// a step pays no flash wait for its fetch.
void CortexM3::step_cycles(uint32_t pc, uint64_t returns_before) {
    uint8_t code[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    read_memory(pc, code, 4);
    TimingDecoder decoder;
    const InstructionTiming t = decoder.next(code, 4);
    uint64_t cycles = t.cycles;
    if (pc - kFlashBase < kFlashSize)
        cycles += chip_.flash.latency() * (t.literal ? 1 : 0);
    const uint32_t now_at = reg(Reg::Pc) & ~1u;
    const bool taken = t.branch == BranchKind::Always ||
                       (t.branch == BranchKind::Conditional && now_at != pc + t.size);
    if (taken && returns_ == returns_before)
        cycles += refill(now_at);
    charge(cycles);
    last_end_ = now_at;
}

// Cycles that an instruction's operands decide, counted as it is about to run: what it takes
// beyond the fewest, which its block counted already.
void CortexM3::on_operand_timed(uint32_t address) {
    const auto it = operand_timed_.find(address);
    const uint8_t *code = host_pointer(address, 4);
    if (it == operand_timed_.end() || code == nullptr)
        return;
    if (it->second != 0xE && !condition_holds(it->second, reg(Reg::Xpsr) >> 28))
        return;  // skipped by its IT: it costs what its block counted
    bool is_signed = false;
    unsigned rn = 0, rm = 0;
    const OperandTimed kind =
        operand_timed(static_cast<uint16_t>(code[0] | (code[1] << 8)),
                      static_cast<uint16_t>(code[2] | (code[3] << 8)), is_signed, rn, rm);
    if (kind == OperandTimed::No) {
        alignment_faults(address, code);  // an access checked for alignment
        return;
    }
    const uint32_t divisor = reg(static_cast<Reg>(rm));
    if (kind == OperandTimed::Divide && divisor == 0 && chip_.scb.traps_division_by_zero()) {
        request_fault(1u << 25, address,
                      std::string(is_signed ? "sdiv" : "udiv") + " by zero (r" +
                          std::to_string(rm) + " = 0) with CCR.DIV_0_TRP set");
        return;
    }
    const unsigned cycles = operand_cycles(kind, is_signed, reg(static_cast<Reg>(rn)), divisor);
    const uint64_t extra = cycles - std::min(cycles, fewest_cycles(kind));
    charge(extra);
    block_operand_cycles_ += extra;
    operand_timed_at_ = address;
    operand_timed_extra_ = extra;
}

RunResult CortexM3::step_instruction() {
    if (fault_)
        return *fault_;
    deadline_ = vchip::kNever;
    sync();
    if (chip_.take_reset())
        system_reset();
    take_interrupts();
    if (fault_)
        return *fault_;
    // A hook on every instruction, for this step only; the translations made meanwhile carry
    // it, so they are dropped before and after.
    uc_hook hook;
    uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::step), this, 1, 0);
    drop_translations();
    stepping_ = true;
    stepped_ = 0;
    block_start_instructions_ = instructions_;
    const uint32_t pc = reg(Reg::Pc) & ~1u;
    const uint64_t returns = returns_;
    RunResult result = run_chunk();
    if (result.reason == StopReason::ReachedTime && stepped_ > 0 && !fault_)
        step_cycles(pc, returns);
    stepping_ = false;
    uc_hook_del(uc_.get(), hook);
    drop_translations();
    sync();
    if (result.reason == StopReason::ReachedTime)
        result = finish(StopReason::Stepped);
    return result;
}

}  // namespace iss
