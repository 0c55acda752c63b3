#include "vchip/systick.h"

namespace vchip {

SystemTimer::SystemTimer(Scheduler &scheduler, Rcc &rcc, Findings &findings)
    : scheduler_(scheduler), rcc_(rcc), findings_(findings) {
    rcc_.on_clock_change([this] { rebase(); });
}

void SystemTimer::power_on(uint32_t load, uint32_t val) {
    regs_.load = load & kCounterMask;
    regs_.val = val & kCounterMask;
}

void SystemTimer::reset() {
    sync();
    regs_.ctrl = 0;
    regs_.count_flag = false;
}

uint8_t SystemTimer::register_widths(uint32_t offset) const {
    return offset >= CTRL ? word_every_four(offset, CALIB) : 0;
}

// CLKSOURCE = 1: the processor clock; 0: the external reference, which the STM32F103's RCC feeds
// with HCLK / 8 (RM0008, clock tree: "Cortex System timer" clock).
uint32_t SystemTimer::clock_hz() const {
    return (regs_.ctrl & kClkSource) ? rcc_.hclk_hz() : rcc_.hclk_hz() / 8;
}

uint64_t SystemTimer::cycles_at(Time t) const {
    return time_to_cycles(t - anchor_, clock_hz());
}

// The instant cycle `cycle` after the anchor is complete, rounded up to the picosecond.
Time SystemTimer::time_of_cycle(uint64_t cycle) const {
    const Time t = cycles_to_time_up(cycle, clock_hz());
    return t >= kNever - anchor_ ? kNever : anchor_ + t;
}

// `clocks` clocks of the counter from `val`: down by one a clock, and from 0 the next clock loads
// LOAD, so a wrap period is LOAD + 1 clocks. A LOAD of 0 keeps it at 0, with no wrap.
SystemTimer::Count SystemTimer::advance(uint32_t val, uint64_t clocks) const {
    if (clocks == 0)
        return {val, false};
    if (val > 0 && clocks < val)
        return {static_cast<uint32_t>(val - clocks), false};
    const bool wrapped = val > 0;  // reached 0 from 1 on the way
    const uint64_t from_zero = val > 0 ? clocks - val : clocks;
    if (from_zero == 0 || regs_.load == 0)
        return {0, wrapped};
    const uint64_t period = uint64_t{regs_.load} + 1;
    const uint64_t k = (from_zero - 1) % period;  // clocks since LOAD went in
    return {static_cast<uint32_t>(regs_.load - k), wrapped || from_zero > regs_.load};
}

SystemTimer::Count SystemTimer::now_count() const {
    if (!enabled())
        return {regs_.val, false};
    return advance(regs_.val, cycles_at(scheduler_.now()) - billed_);
}

void SystemTimer::sync() {
    const uint64_t total = cycles_at(scheduler_.now());
    if (total == billed_)
        return;
    if (enabled()) {
        const Count c = advance(regs_.val, total - billed_);
        regs_.val = c.val;
        regs_.count_flag = regs_.count_flag || c.wrapped;
    }
    billed_ = total;
}

// Before the clock changes: bill the time so far at the old rate and count on from the last
// whole cycle at the new one.
void SystemTimer::rebase() {
    sync();
    anchor_ = time_of_cycle(billed_);
    billed_ = 0;
}

uint32_t SystemTimer::read(uint32_t offset, unsigned) {
    sync();
    switch (offset) {
        case CTRL: {
            const uint32_t value = regs_.ctrl | (regs_.count_flag ? kCountFlag : 0);
            regs_.count_flag = false;  // a read of CTRL clears COUNTFLAG
            return value;
        }
        case LOAD:
            return regs_.load;
        case VAL:
            return regs_.val;
        case CALIB:
            return kCalib;
        default:
            return 0;
    }
}

void SystemTimer::write(uint32_t offset, unsigned width, uint32_t value) {
    sync();
    switch (offset) {
        case CTRL: {
            const uint32_t now = value & Registers::kCtrlWritable;
            if ((now ^ regs_.ctrl) & kClkSource) {
                rebase();  // the new source counts from here
            }
            regs_.ctrl = now;
            if (regs_.ctrl & kTickInt) {
                findings_.record(FindingKind::NotModelled, scheduler_.now(), kBase + CTRL, width,
                                 "SysTick TICKINT set: the SysTick exception is not modelled");
            }
            break;
        }
        case LOAD:
            regs_.load = value & kCounterMask;
            break;
        case VAL:
            regs_.val = 0;  // any write clears the counter and COUNTFLAG
            regs_.count_flag = false;
            break;
        default:
            break;  // CALIB is read-only
    }
}

Time SystemTimer::next_change(uint32_t offset) const {
    if (offset == CTRL && regs_.count_flag)
        return scheduler_.now();  // set since the last read of CTRL
    if (!enabled())
        return kNever;
    const Count c = now_count();
    const uint64_t base = cycles_at(scheduler_.now());
    switch (offset) {
        case CTRL: {
            // COUNTFLAG next sets when the counter next goes from 1 to 0.
            if (c.wrapped)
                return scheduler_.now();
            if (c.val > 0)
                return time_of_cycle(base + c.val);
            return regs_.load == 0 ? kNever : time_of_cycle(base + 1 + regs_.load);
        }
        case VAL:
            return (c.val == 0 && regs_.load == 0) ? kNever : time_of_cycle(base + 1);
        default:
            return kNever;
    }
}

}  // namespace vchip
