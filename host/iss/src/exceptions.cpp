// Interrupt entry and return, done here since Unicorn has no NVIC: the frame, EXC_RETURN, IPSR
// and the priority rules of the Cortex-M3.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "cycles.h"
#include "format.h"
#include "iss/cortex_m3.h"
#include "thumb.h"

namespace iss {

namespace {
constexpr uint32_t kFrameRealigned = 1u << 9;  // in the stacked xPSR: 4 bytes of padding above
constexpr uint32_t kThumb = 1u << 24;
constexpr uint32_t kReturnToHandler = 0xFFFFFFF1;
constexpr uint32_t kReturnToThread = 0xFFFFFFF9;         // on the main stack
constexpr uint32_t kReturnToThreadProcess = 0xFFFFFFFD;  // on the process stack
constexpr uint32_t kSpsel = 1u << 1;                     // CONTROL: thread mode uses PSP
constexpr uint32_t kBootAliasSize = 128 * 1024;          // flash seen at 0 when booting from flash
}  // namespace

// Unicorn caches the mode flags that IPSR implies; rewriting NZCV makes it look again. Then the
// PC (with its Thumb bit, as set_reg gives it), in the same call.
static void refresh_mode_and_jump(uc_engine *uc, uint32_t pc) {
    uint32_t apsr = 0;
    uc_reg_read(uc, UC_ARM_REG_APSR, &apsr);
    int ids[] = {UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
    uint32_t target = pc | 1;
    void *values[] = {&apsr, &target};
    uc_reg_write_batch(uc, ids, values, 2);
}

// The line to enter now, if any: above the running handler's priority, and not masked by PRIMASK
// or BASEPRI (Unicorn keeps them but enforces neither).
int CortexM3::interrupt_to_take() const {
    if (!chip_.nvic.anything_to_take())
        return -1;
    static constexpr Reg kMasks[] = {Reg::Primask, Reg::Basepri};
    uint32_t masks[2];
    read_regs(kMasks, masks, 2);
    if (masks[0] & 1)
        return -1;
    int priority = active_.empty() ? vchip::Nvic::kThreadPriority : active_.back().priority;
    if (priority < 0)
        return -1;  // HardFault's: no interrupt preempts it
    const int basepri = static_cast<int>(masks[1] & 0xF0);
    if (basepri != 0 && basepri < priority)
        priority = basepri;
    return chip_.nvic.next_to_take(priority);
}

void CortexM3::take_interrupts() {
    for (int line = interrupt_to_take(); line >= 0 && !fault_; line = interrupt_to_take()) {
        const bool chained = return_deferred_;
        enter(line);
        if (!chained && !fault_)
            take_late_arrival();
    }
}

// Cortex-M3 TRM 5.5, late-arriving: a more urgent request that comes while the frame is being
// stacked takes the entry over: the same frame, its own vector, and the first request stays
// pending, to be tail-chained after it. The TRM gives no figure for the vector fetched again;
// the model lets the handler start when the entry would have ended, plus the vector read's
// flash wait states.
void CortexM3::take_late_arrival() {
    sync();  // the requests that came during the entry
    const int late = interrupt_to_take();
    if (late < 0)
        return;
    const uint32_t handler = handler_of(late);
    if (fault_)
        return;
    Active &top = active_.back();
    chip_.nvic.entry_taken_over(top.line);
    chip_.nvic.activate(late);
    top.line = late;
    top.priority = chip_.nvic.priority(late);
    top.request_cycles = request_cycles_of(late, top.entry_cycles);
    set_reg(Reg::Xpsr, (reg(Reg::Xpsr) & ~0x1FFu) | (16u + static_cast<unsigned>(late)));
    refresh_mode_and_jump(uc_.get(), handler);
    uint32_t table = chip_.scb.vtor();
    if (table < kBootAliasSize)
        table += kFlashBase;
    if (table - kFlashBase < kFlashSize)
        charge(chip_.flash.latency());
}

// The cycle count at which the line's request became pending, for an entry that began at `entry`:
// as many cycles before it as the time between, rounded up.
uint64_t CortexM3::request_cycles_of(int line, uint64_t entry) const {
    const vchip::Time begun = time_at(entry), pended = chip_.nvic.pended_at(line);
    if (pended >= begun)
        return entry;
    uint64_t before = cycles_within(begun - pended);
    if (duration(before) < begun - pended)
        ++before;
    return entry - std::min(entry, before);
}

int CortexM3::priority_of(int line) const {
    if (line >= 0)
        return chip_.nvic.priority(line);
    const int exception = 16 + line;
    return exception == 3 ? -1 : chip_.scb.system_priority(exception) & vchip::Nvic::kPriorityBits;
}

// The line's handler from the vector table; a fault stops the run where it cannot be entered.
uint32_t CortexM3::handler_of(int line) {
    uint32_t table = chip_.scb.vtor();
    if (table < kBootAliasSize)
        table += kFlashBase;
    const uint32_t handler = read_word(table + 4 * (16 + static_cast<unsigned>(line)));
    // For the fault reports only: made when one is raised, not on every entry.
    const auto which = [line] { return "interrupt line " + std::to_string(line); };
    if ((handler & 1) == 0) {
        raise_fault(FaultKind::NonThumbBranch,
                    which() + ": its vector holds " + hex(handler) + ", not a Thumb address");
        return 0;
    }
    uint16_t first = 0;
    read_memory(handler & ~1u, &first, 2);
    if (first == kBranchToSelf) {
        const std::string name = image_.symbol_at(handler & ~1u);
        chip_.findings.record(vchip::FindingKind::UnexpectedInterrupt, chip_.now(), 0xE000E100, 0,
                              which() + " has no handler");
        raise_fault(FaultKind::DefaultHandler, which() + " entered " +
                                                   (name.empty() ? hex(handler & ~1u) : name) +
                                                   ", which never returns");
        return 0;
    }
    return handler;
}

void CortexM3::enter(int line) {
    const unsigned exception = 16 + static_cast<unsigned>(line);
    // Straight from a return that found this one pending: tail-chained, no unstacking and
    // stacking again (the frame stays as it is: the pop and push below give it back unchanged).
    const bool chained = return_deferred_;
    return_deferred_ = false;
    const uint64_t begin = cycles_;
    uint32_t table = chip_.scb.vtor();
    if (table < kBootAliasSize)
        table += kFlashBase;
    const uint32_t handler = handler_of(line);
    if (fault_)
        return;
    const auto which = [line] { return "interrupt line " + std::to_string(line); };

    // SP and the frame's registers, read together. The frame goes on the stack in use: in thread
    // mode with CONTROL.SPSEL set, the process stack.
    static constexpr Reg kRead[] = {Reg::Sp,  Reg::R0, Reg::R1, Reg::R2,   Reg::R3,
                                    Reg::R12, Reg::Lr, Reg::Pc, Reg::Xpsr, Reg::Control};
    uint32_t read[10];
    read_regs(kRead, read, 10);
    const uint32_t sp = read[0], control = read[9];
    const bool process = active_.empty() && (control & kSpsel) != 0;
    uint32_t frame = sp - 32;
    const bool realign = (frame & 4) != 0;
    if (realign)
        frame -= 4;
    // The main stack has its bounds; a process stack is the image's own business.
    if (!process && frame < stack_bottom_) {
        raise_fault(FaultKind::StackOverflow, which() + " would stack its frame at " + hex(frame) +
                                                  ", below the stack's bottom " +
                                                  hex(stack_bottom_));
        return;
    }
    uint32_t words[8];
    std::memcpy(words, read + 1, sizeof words);
    words[6] &= ~1u;
    if (realign)
        words[7] |= kFrameRealigned;
    // Stored as the core's own stores are: write_memory, the debugger's, also drops translated
    // and decoded code, which a stack frame never overwrites.
    uint8_t *to = host_pointer(frame, sizeof words);
    if (to == nullptr) {
        raise_fault(FaultKind::UnmappedAccess, which() + " would stack its frame at " + hex(frame));
        return;
    }
    if (frame - kFlashBase < kFlashSize) {
        // A process stack in flash: stacking is plain stores, which leave flash as it was.
        for (unsigned k = 0; k < 8; ++k)
            chip_.flash.store(frame + 4 * k, 4, words[k]);
    } else {
        std::memcpy(to, words, sizeof words);
    }
    // ARMv7-M's entry: the handler runs on the main stack, CONTROL.SPSEL cleared (written while
    // still in thread mode, where Unicorn banks SP by it), and EXC_RETURN says where it came from.
    set_reg(Reg::Sp, frame);
    if (process)
        set_reg(Reg::Control, control & ~kSpsel);
    const uint32_t exc_return = !active_.empty() ? kReturnToHandler
                                : process        ? kReturnToThreadProcess
                                                 : kReturnToThread;
    static constexpr Reg kEntry[] = {Reg::Lr, Reg::Xpsr};
    const uint32_t entry[] = {exc_return, (words[7] & 0xF8000000) | kThumb | exception};
    write_regs(kEntry, entry, 2);
    refresh_mode_and_jump(uc_.get(), handler);

    if (line >= 0)
        chip_.nvic.activate(line);
    charge(chained ? kTailChainCycles : kEntryCycles);
    // The vector is a data read of the flash when the table is there: its wait states add.
    if (table - kFlashBase < kFlashSize)
        charge(chip_.flash.latency());
    pending_branch_ = static_cast<uint8_t>(BranchKind::None);
    branched_ = true;  // the handler's first line is fetched as a branch target's
    last_end_ = 0;
    active_.push_back({line, priority_of(line), instructions_, begin, core_time(),
                       line >= 0 ? request_cycles_of(line, begin) : begin});
    ++stats_.interrupts;
    // The handler's reads are its own, not more rounds of a poll it interrupted.
    reads_.clear();
}

void CortexM3::exception_return(uint32_t exc_return) {
    if (active_.empty()) {
        raise_fault(FaultKind::Unsupported,
                    "exception return to " + hex(exc_return) + " with no exception active");
        return;
    }
    // To handler mode only from a nested handler, to thread mode only from the last one; thread
    // mode on either stack, whichever the entry gave (an RTOS starts its first task so).
    exc_return |= 1;
    const bool nested = active_.size() > 1;
    const bool to_process = exc_return == kReturnToThreadProcess;
    if (nested ? exc_return != kReturnToHandler
               : exc_return != kReturnToThread && exc_return != kReturnToThreadProcess) {
        raise_fault(FaultKind::Unsupported,
                    "exception return to " + hex(exc_return) + " where " +
                        hex(nested ? kReturnToHandler : kReturnToThread) + " or " +
                        hex(nested ? kReturnToHandler : kReturnToThreadProcess) + " may be");
        return;
    }
    const uint32_t frame = reg(to_process ? Reg::Psp : Reg::Sp);
    uint32_t words[8];
    if (!read_memory(frame, words, sizeof words)) {
        raise_fault(FaultKind::UnmappedAccess, "exception return pops its frame at " + hex(frame));
        return;
    }
    // The frame's R0-R3, R12 and LR, then the stack it came from and xPSR, in one call; back in
    // thread mode, CONTROL.SPSEL chooses the process stack again (Unicorn then banks SP by it).
    static constexpr Reg kPopped[] = {Reg::R0,  Reg::R1, Reg::R2,  Reg::R3,
                                      Reg::R12, Reg::Lr, Reg::Psp, Reg::Xpsr};
    const uint32_t popped[] = {words[0],
                               words[1],
                               words[2],
                               words[3],
                               words[4],
                               words[5],
                               frame + 32 + ((words[7] & kFrameRealigned) ? 4 : 0),
                               words[7] & ~kFrameRealigned};
    Reg popped_regs[8];
    std::copy(std::begin(kPopped), std::end(kPopped), popped_regs);
    popped_regs[6] = to_process ? Reg::Psp : Reg::Sp;
    write_regs(popped_regs, popped, 8);
    if (to_process)
        set_reg(Reg::Control, reg(Reg::Control) | kSpsel);
    refresh_mode_and_jump(uc_.get(), words[6]);
    // ARMv7-M: the return completes, and the instruction it returns to cannot run out of Thumb
    // state: an INVSTATE UsageFault there.
    if ((words[7] & kThumb) == 0) {
        request_fault(1u << 17, words[6] & ~1u,
                      "exception return to " + hex(words[6] & ~1u) + " with the stacked xPSR " +
                          hex(words[7]) + ", its T bit clear",
                      false);
    }

    const Active done = active_.back();
    active_.pop_back();
    const uint64_t length = instructions_ - done.entry_instructions;
    if (length > stats_.longest_handler_instructions) {
        stats_.longest_handler_instructions = length;
        stats_.longest_handler_line = done.line;
    }
    const vchip::Time took = now() - done.entry_time;
    if (took > stats_.longest_handler_time)
        stats_.longest_handler_time = took;
    if (done.line >= 0)
        chip_.nvic.deactivate(done.line);
    reads_.clear();
    ++returns_;
    // The return's own refill is part of its cycles.
    pending_branch_ = static_cast<uint8_t>(BranchKind::None);
    branched_ = true;
    last_end_ = 0;
    // A request still standing, or one that came in meanwhile, is taken at the next block,
    // tail-chained: the return is charged only if code runs first.
    if (interrupt_to_take() >= 0) {
        budget_ = 0;
        return_deferred_ = true;
    } else {
        charge(kReturnCycles);
    }
    if (active_.empty())
        stats_.handler_cycles += cycles_ - done.entry_cycles;
}

void CortexM3::on_interrupt(uint32_t number) {
    if (pending_fault_.cfsr != 0) {
        uc_emu_stop(uc_.get());  // the core's own fault comes first
        return;
    }
    // Unicorn 2.0.1 does not return from exceptions: a branch to EXC_RETURN arrives here, as an
    // exception-exit (8) or, when its mode flags are stale, as a prefetch abort (3).
    const uint32_t pc = reg(Reg::Pc);
    if ((number == 8 || number == 3) && (pc & 0xFFFFFFF0) == 0xFFFFFFF0) {
        exception_return(pc);
    } else if (number == 3 && host_pointer(pc & ~1u, 2) == nullptr) {
        // A branch to where no memory is: its first fetch aborts.
        raise_fault(FaultKind::UnmappedAccess, "fetch of 2 byte(s) at " + hex(pc & ~1u));
    } else {
        const char *what = number == 2   ? "an SVC instruction"
                           : number == 7 ? "a BKPT instruction"
                                         : "a processor exception";
        raise_fault(FaultKind::Unsupported,
                    std::string(what) + " (Unicorn exception " + std::to_string(number) + ")");
    }
    if (fault_)
        uc_emu_stop(uc_.get());
}

}  // namespace iss
