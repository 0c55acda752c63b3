#include "vchip/host_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vchip/poll.h"
#include "vchip/register.h"

// The firmware's handlers, where the firmware is linked in.
extern "C" {
void TIM2_IRQHandler() __attribute__((weak));
void TIM3_IRQHandler() __attribute__((weak));
void TIM4_IRQHandler() __attribute__((weak));
void USART1_IRQHandler() __attribute__((weak));
}

namespace vchip {

alignas(64) unsigned char peripheral_window[kPeripheralWindowSize];
alignas(64) unsigned char core_window[kCoreWindowSize];

namespace {
HostCore *active_core = nullptr;

HostCore &core() {
    if (active_core == nullptr) {
        std::fputs("register access with no virtual chip running\n", stderr);
        std::abort();
    }
    return *active_core;
}

// A spin this long with nothing due is an endless wait: the rest of the run is idle.
constexpr uint64_t kEndlessSpin = 200000;
}  // namespace

uint32_t host_read(uint32_t address, unsigned width) {
    return core().read(address, width);
}
void host_write(uint32_t address, unsigned width, uint32_t value) {
    core().write(address, width, value);
}

HostCore::HostCore(Chip &chip) : chip_(chip) {
    handlers_[28] = TIM2_IRQHandler;
    handlers_[29] = TIM3_IRQHandler;
    handlers_[30] = TIM4_IRQHandler;
    handlers_[37] = USART1_IRQHandler;
    active_core = this;
}

HostCore::~HostCore() {
    if (active_core == this)
        active_core = nullptr;
}

bool HostCore::run(void (*entry)(), Time until) {
    deadline_ = until;
    forget_reads();  // a new run polls nothing yet
    spin_ = 0;
    bool returned = false;
    try {
        entry();
        returned = true;
    } catch (const RunEnd &) {
        // Possibly unwound out of handlers: the core is back in thread mode.
        for (int line = 0; line < Nvic::kLines; ++line) {
            if (chip_.nvic.active(line))
                chip_.nvic.deactivate(line);
        }
        current_priority_ = Nvic::kThreadPriority;
    }
    deadline_ = kNever;
    if (chip_.now() < until && !returned && !stop_requested_)
        pass_time(until);
    stop_requested_ = false;
    return returned;
}

void HostCore::idle_for(Time delay) {
    const Time end = chip_.now() + delay;
    take_interrupts();
    while (chip_.now() < end) {
        const Time next = chip_.scheduler.next_event_time();
        pass_time(next < end ? next : end);
        take_interrupts();
    }
}

// In line: every access passes time.
inline void HostCore::pass_time(Time t) {
    if (t > deadline_) {
        chip_.scheduler.advance_to(deadline_);
        throw RunEnd{};
    }
    chip_.scheduler.advance_to(t);
    // The host build's statics and stack cannot go back to reset: the run ends there.
    if (chip_.take_reset()) {
        throw FirmwareHalted{
            "the independent watchdog reset the chip: the host build cannot "
            "start again from reset, the image (--image) can"};
    }
}

void HostCore::step() {
    ++accesses_;
    const uint32_t hz = chip_.rcc.hclk_hz();
    if (hz != access_hz_) {  // the division is dear, and the clock changes once or twice a run
        access_hz_ = hz;
        access_time_ = cycles_to_time(kCyclesPerAccess, hz);
    }
    pass_time(chip_.now() + access_time_);
    if (chip_.now() >= deadline_)  // the time is up, or an event ended the run
        throw RunEnd{};
    take_interrupts();
}

void HostCore::take_pending_interrupts() {
    while (chip_.nvic.anything_to_take()) {
        const int line = chip_.nvic.next_to_take(current_priority_);
        if (line < 0)
            return;
        const Handler handler = handlers_[line];
        if (handler == nullptr) {
            chip_.findings.record(FindingKind::UnexpectedInterrupt, chip_.now(), 0xE000E100, 0,
                                  "line " + std::to_string(line) + " has no handler");
            throw FirmwareHalted{"interrupt line " + std::to_string(line) +
                                 " entered the default handler"};
        }
        chip_.nvic.activate(line);
        const int interrupted = current_priority_;
        current_priority_ = chip_.nvic.priority(line);
        ++interrupts_;
        // The handler's reads are its own, not more rounds of a poll it interrupted.
        forget_reads();
        spin_ = 0;
        handler();
        current_priority_ = interrupted;
        chip_.nvic.deactivate(line);
        forget_reads();
    }
}

// The length of the round the latest read completes: the shortest n for which the last 2n reads,
// it included, are the same n reads twice over, address and answer, with one answer for each
// register in it (one that answers differently within the round is moving by itself, or by the
// reads); 0 if none is. One register read twice in a row is as often a check followed by a
// read-modify-write as a poll: a poll of one register shows three reads.
unsigned HostCore::poll_round() const {
    const unsigned known = reads_ + 1;  // the latest read and those before it
    for (unsigned n = 1; n <= kMaxPollRound && 2 * n <= known; ++n) {
        bool round = true;
        for (unsigned age = 0; round && age < n; ++age) {
            const PastRead r = past(age);
            round = r == past(age + n);
            for (unsigned other = 0; round && other < age; ++other) {
                const PastRead o = past(other);
                round = address_of(o) != address_of(r) || o == r;
            }
        }
        if (round && n == 1)
            round = known >= 3 && past(0) == past(2);
        if (round)
            return n;
    }
    return 0;
}

// The earliest time any register of the round may answer differently.
Time HostCore::round_change(unsigned round) const {
    Time next = chip_.bus.next_change(address_of(past(0)));
    for (unsigned age = 1; age < round; ++age)
        next = std::min(next, chip_.bus.next_change(address_of(past(age))));
    return next;
}

uint32_t HostCore::read(uint32_t address, unsigned width) {
    step();
    uint32_t value = chip_.bus.read(address, width);
    remember(address, value);
    const unsigned round = poll_round();
    reads_ = std::min<unsigned>(reads_ + 1, past_.size() - 1);
    spin_ = round > 0 ? spin_ + 1 : 0;
    if (round > 0) {
        // Polling: nothing the core does can change the answers, so skip to when something can.
        Time next = round_change(round);
        if (next == kNever && spin_ >= kEndlessSpin)
            next = deadline_;
        if (next != kNever && next > chip_.now()) {
            // Up to the deadline at most; the next access ends the run there.
            pass_until(
                chip_.scheduler, std::min(next, deadline_),
                [this, round] { return round_change(round); },
                [this] { return chip_.nvic.next_to_take(current_priority_) >= 0; });
            take_interrupts();
            value = chip_.bus.read(address, width);
            forget_reads();  // time has moved on: the rounds before say nothing of now
            remember(address, value);
            reads_ = 1;
        }
    }
    return value;
}

void HostCore::write(uint32_t address, unsigned width, uint32_t value) {
    step();
    chip_.bus.write(address, width, value);
    forget_reads();
    spin_ = 0;
}

}  // namespace vchip
