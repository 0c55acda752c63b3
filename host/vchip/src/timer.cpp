#include "vchip/timer.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vchip {

namespace {
enum Reg : uint32_t {
    CR1 = 0x00,
    CR2 = 0x04,
    SMCR = 0x08,
    DIER = 0x0C,
    SR = 0x10,
    EGR = 0x14,
    CCMR1 = 0x18,
    CCMR2 = 0x1C,
    CCER = 0x20,
    CNT = 0x24,
    PSC = 0x28,
    ARR = 0x2C,
    RCR = 0x30,
    CCR1 = 0x34,
    CCR4 = 0x40,
    BDTR = 0x44,
    DCR = 0x48,
    DMAR = 0x4C
};

}  // namespace

Timer::Timer(const char *name, Scheduler &scheduler, Rcc &rcc, Nvic &nvic, bool advanced,
             int irq_line)
    : name_(name),
      scheduler_(scheduler),
      rcc_(rcc),
      nvic_(nvic),
      advanced_(advanced),
      irq_line_(irq_line),
      irq_event_(scheduler,
                 [this] {
                     sync();
                     reschedule();
                 }),
      moved_event_(scheduler, [this] { outputs_moved(); }) {
    decode_channels();
    rcc_.on_clock_change([this] { rebase(); });
}

// ---- Time base ---------------------------------------------------------------------------------

uint32_t Timer::clock_hz() const {
    return advanced_ ? rcc_.apb2_timer_hz() : rcc_.apb1_timer_hz();
}

void ClockRatio::set(uint64_t hz) {
    hz_ = hz;
    if (hz == 0) {
        *this = ClockRatio{};
        return;
    }
    const uint64_t g = std::gcd(hz, uint64_t{kS});
    num_ = hz / g;
    den_ = kS / g;
    time_max_ = UINT64_MAX / num_;
    cycle_max_ = (UINT64_MAX - (num_ - 1)) / den_;
}

const ClockRatio &Timer::ratio() const {
    const uint32_t hz = clock_hz();
    if (hz != ratio_.hz())
        ratio_.set(hz);
    return ratio_;
}

uint64_t Timer::cycles_at(Time t) const {
    return ratio().cycles(t - anchor_);
}

// The instant the timer clock completes cycle `cycle` after the anchor, rounded up to the
// picosecond so that the cycle has happened by then.
Time Timer::time_of_cycle(uint64_t cycle) const {
    if (cycle == kForever)
        return kNever;
    const Time t = ratio().time_up(cycle);
    return t >= kNever - anchor_ ? kNever : anchor_ + t;
}

Timer::State Timer::now_state() const {
    return state_after(cycles_at(scheduler_.now()) - billed_);
}

// Counting is the same whether a stretch is run at once or in parts, so a look goes on from the
// last look where that is no further than it: a tracked output asks at each of its edges, and
// runs from the last access would cover every period since.
Timer::State Timer::state_after(uint64_t cycles) const {
    if (look_known_ && look_cycles_ == cycles)
        return look_;  // a pin and its tracker ask at the same instant
    State s = regs_.state;
    uint64_t from = 0;
    if (look_known_ && look_cycles_ <= cycles) {
        s = look_;
        from = look_cycles_;
    }
    if (edge_known_ && edge_cycles_ <= cycles && edge_cycles_ > from) {
        s = edge_look_;
        from = edge_cycles_;
    }
    Tally tally;
    run(s, cycles - from, tally);
    look_ = s;
    look_cycles_ = cycles;
    look_known_ = true;
    return s;
}

void Timer::forget_looks() const {
    look_known_ = false;
    edge_known_ = false;
}

void Timer::sync() {
    const uint64_t total = cycles_at(scheduler_.now());
    if (total == billed_)
        return;
    forget_looks();
    Tally tally;
    run(regs_.state, total - billed_, tally);
    billed_ = total;
    apply(tally);
}

// Before the clock changes: bill the time so far at the old rate and count on from the last
// whole cycle at the new one.
void Timer::rebase() {
    sync();
    forget_looks();
    forget_edges();
    anchor_ = time_of_cycle(billed_);
    billed_ = 0;
    // The pending interrupt time moves with the rate, which is only in force once this returns.
    if (irq_event_.armed())
        irq_event_.schedule_at(scheduler_.now());
    // So do the edges of its outputs.
    moved_event_.schedule_at(scheduler_.now());
}

// ---- Counting engine ---------------------------------------------------------------------------
// Between two update events nothing but the counter moves, so a run is cut into at most a few
// stretches: up to the 16-bit rollover when the counter sits above ARR, up to the next update
// event, whole update periods at once, and the rest.

bool Timer::time_driven(const State &s) const {
    return s.cen && encoder_mode() == 0 && s.arr != 0;  // the counter is blocked while ARR is 0
}

// What a match does to each channel, as CCMR1 and CCMR2 say: read once per write of them, not at
// every match counted.
void Timer::decode_channels() {
    outputs_ = ref_on_match_ = 0;
    for (int i = 0; i < 4; ++i) {
        match_mode_[i] = is_output(i) ? static_cast<int8_t>(mode(i)) : int8_t{-1};
        if (match_mode_[i] >= 0)
            outputs_ = static_cast<uint8_t>(outputs_ | (1u << i));
        if (match_mode_[i] >= 1 && match_mode_[i] <= 3)
            ref_on_match_ = static_cast<uint8_t>(ref_on_match_ | (1u << i));
    }
}

// The channels whose matches a run must count: a match moves the reference only in modes 1 to 3,
// and otherwise only sets the channel's flag, which a set flag cannot show. Whoever asks when a
// flag will set asks only about flags still clear.
uint8_t Timer::counted_channels() const {
    return static_cast<uint8_t>(ref_on_match_ | (outputs_ & ~(regs_.sr >> 1) & kChannels));
}

inline void Timer::note_matches(State &s, int i, uint64_t count, Tally &tally) const {
    const int8_t m = match_mode_[i];
    if (count == 0 || m < 0)
        return;  // none, or an input channel
    tally.matched = static_cast<uint8_t>(tally.matched | (1u << i));
    switch (m) {
        case 1:
            s.ref[i] = true;
            break;  // active on match
        case 2:
            s.ref[i] = false;
            break;  // inactive on match
        case 3:
            if (count & 1)
                s.ref[i] = !s.ref[i];  // toggle
            break;
        default:
            break;
    }
}

void Timer::run(State &s, uint64_t cycles, Tally &tally) const {
    const uint8_t counted = counted_channels();
    while (cycles > 0 && time_driven(s)) {
        const uint64_t step = uint64_t{s.psc} + 1;
        const uint64_t first = step - s.presc;  // cycles to the next counter tick
        if (cycles < first) {
            s.presc += static_cast<uint32_t>(cycles);
            return;
        }
        const uint64_t ticks = 1 + (cycles - first) / step;
        const uint64_t end = ticks_to_stretch_end(s);
        if (ticks < end) {
            count_within(s, ticks, counted, tally);
            s.presc = static_cast<uint32_t>((cycles - first) % step);
            return;
        }
        cycles -= first + (end - 1) * step;
        count_within(s, end - 1, counted, tally);
        s.presc = 0;
        const uint64_t updates = tally.updates;
        boundary_tick(s, counted, tally);
        if (tally.updates == updates || !time_driven(s))
            continue;
        // Just past an update event: each following period is the same as this one.
        const uint64_t overflows = uint64_t{s.rep} + 1;
        const uint64_t period = overflows * (uint64_t{s.arr} + 1) * (uint64_t{s.psc} + 1);
        const uint64_t whole = cycles / period;
        if (whole == 0)
            continue;
        cycles -= whole * period;
        tally.updates += whole;
        for (unsigned left = counted; left != 0; left &= left - 1) {
            const int i = __builtin_ctz(left);
            if (s.ccr[i] <= s.arr)
                note_matches(s, i, whole * overflows, tally);
        }
    }
}

uint64_t Timer::ticks_to_stretch_end(const State &s) const {
    if (s.cnt > s.arr)
        return 0x10000u - s.cnt;
    if (regs_.cr1 & kUdis)
        return kForever;
    return (uint64_t{s.arr} - s.cnt + 1) + uint64_t{s.rep} * (uint64_t{s.arr} + 1);
}

// `ticks` ticks that stop short of the end of the stretch.
void Timer::count_within(State &s, uint64_t ticks, uint8_t counted, Tally &tally) const {
    if (ticks == 0)
        return;
    const uint64_t from = s.cnt;
    const uint64_t to = from + ticks;
    if (from > s.arr) {
        // Above the auto-reload value (ARR lowered without preload, or CNT written): the counter
        // runs on to 0xFFFF and rolls over as any 16-bit counter, with no update event.
        for (unsigned left = counted; left != 0; left &= left - 1) {
            const int i = __builtin_ctz(left);
            if (s.ccr[i] > from && s.ccr[i] <= to)
                note_matches(s, i, 1, tally);
        }
        s.cnt = static_cast<uint16_t>(to);
        return;
    }
    // With `from` below the modulus, a value v below it is met whole/modulus times up to `to`,
    // once more if the rest reaches it, and once less if `from` had already: one division for
    // all four channels.
    const uint64_t modulus = uint64_t{s.arr} + 1;
    const uint64_t whole = to / modulus;
    const uint64_t rest = to - whole * modulus;
    for (unsigned left = counted; left != 0; left &= left - 1) {
        const int i = __builtin_ctz(left);
        const uint64_t v = s.ccr[i];
        if (v < modulus)
            note_matches(s, i, whole + (rest >= v ? 1 : 0) - (from >= v ? 1 : 0), tally);
    }
    s.cnt = static_cast<uint16_t>(rest);
    if (!(regs_.cr1 & kUdis))
        s.rep = static_cast<uint8_t>(s.rep - whole);
}

// The last tick of a stretch: the rollover from 0xFFFF, or the overflow that makes an update.
void Timer::boundary_tick(State &s, uint8_t counted, Tally &tally) const {
    const bool rollover = s.cnt > s.arr;
    s.cnt = 0;
    if (!rollover)
        overflow(s, tally);
    for (unsigned left = counted; left != 0; left &= left - 1) {
        const int i = __builtin_ctz(left);
        if (s.ccr[i] == 0)
            note_matches(s, i, 1, tally);  // against the values now in force
    }
}

void Timer::overflow(State &s, Tally &tally) const {
    if (regs_.cr1 & kUdis)
        return;
    if (s.rep > 0) {
        --s.rep;  // TIM1's repetition counter: an update every RCR + 1 overflows
        return;
    }
    update_event(s, tally);
    if (regs_.cr1 & kOpm)
        s.cen = false;
}

void Timer::update_event(State &s, Tally &tally) const {
    // Without preload the active registers already follow every write.
    s.psc = regs_.psc;
    s.arr = regs_.arr;
    s.ccr = regs_.ccr;
    s.rep = advanced_ ? static_cast<uint8_t>(regs_.rcr) : 0;
    ++tally.updates;
}

uint64_t Timer::ticks_to_cycles(const State &s, uint64_t ticks) const {
    if (ticks == kForever)
        return kForever;
    const uint64_t step = uint64_t{s.psc} + 1;
    return (step - s.presc) + (ticks - 1) * step;
}

uint64_t Timer::cycles_to_update(const State &s) const {
    if (!time_driven(s) || (regs_.cr1 & kUdis))
        return kForever;
    const uint64_t period = uint64_t{s.arr} + 1;
    const uint64_t ticks = s.cnt > s.arr ? (0x10000u - s.cnt) + (uint64_t{s.rep} + 1) * period
                                         : (uint64_t{s.arr} - s.cnt + 1) + uint64_t{s.rep} * period;
    return ticks_to_cycles(s, ticks);
}

// Ticks until the counter next takes `value` within the current stretch (before the update event
// that ends it, whose tick counts with the values it loads); kForever if it does not.
uint64_t Timer::ticks_to_value(const State &s, uint32_t value) const {
    if (s.cnt > s.arr) {
        if (value > s.cnt)
            return value - s.cnt;
        return value == 0 ? 0x10000u - s.cnt : kForever;
    }
    if (value > s.arr)
        return kForever;
    const uint64_t ticks = value > s.cnt ? value - s.cnt : (uint64_t{s.arr} + 1 - s.cnt) + value;
    return ticks < ticks_to_stretch_end(s) ? ticks : kForever;
}

// Past the pre-rollover stretch, the stretch up to the first update and one whole update period,
// a compare value that was never met never will be.
uint64_t Timer::cycles_to_match(State s, int i) const {
    uint64_t total = 0;
    for (int stretch = 0; stretch < 3; ++stretch) {
        if (!time_driven(s))
            return kForever;
        const uint64_t ticks = ticks_to_value(s, s.ccr[i]);
        if (ticks != kForever)
            return total + ticks_to_cycles(s, ticks);
        const uint64_t end = ticks_to_stretch_end(s);
        if (end == kForever)
            return kForever;
        const uint64_t cycles = ticks_to_cycles(s, end);
        Tally tally;
        run(s, cycles, tally);
        total += cycles;
        if (tally.matched & (1u << i))
            return total;
    }
    return kForever;
}

// ---- Channels ----------------------------------------------------------------------------------

unsigned Timer::mode(int i) const {
    const uint16_t ccmr = i < 2 ? regs_.ccmr1 : regs_.ccmr2;
    return ((ccmr >> ((i % 2) * kCcmrChannel)) & kOcm) >> kOcmShift;
}

bool Timer::is_output(int i) const {
    const uint16_t ccmr = i < 2 ? regs_.ccmr1 : regs_.ccmr2;
    return ((ccmr >> ((i % 2) * kCcmrChannel)) & kCcs) == 0;
}

// OCxREF, before polarity.
bool Timer::reference(const State &s, int i) const {
    switch (mode(i)) {
        case 4:
            return false;  // force inactive
        case 5:
            return true;  // force active
        case 6:
            return s.cnt < s.ccr[i];
        case 7:
            return s.cnt >= s.ccr[i];
        default:
            return s.ref[i];  // frozen, or set by the last match
    }
}

bool Timer::output(const State &s, int i) const {
    return reference(s, i) != (((regs_.ccer >> (kCcerChannel * i)) & kCcp) != 0);  // inverts
}

// A mode change starts from the reference level of the old mode: frozen holds it.
void Timer::latch_references() {
    for (int i = 0; i < 4; ++i)
        regs_.state.ref[i] = reference(regs_.state, i);
}

bool Timer::drives(int line) const {
    const int i = line - 1;
    if (i < 0 || i > 3 || !((regs_.ccer >> (kCcerChannel * i)) & kCce) || !is_output(i))
        return false;
    return !advanced_ || (regs_.bdtr & kMoe);  // TIM1 outputs reach no pin without MOE
}

bool Timer::level(int line) const {
    const int i = line - 1;
    return i >= 0 && i <= 3 && output(now_state(), i);
}

Time Timer::next_change_after(int line, Time t) const {
    const int i = line - 1;
    if (i < 0 || i > 3 || !drives(line))
        return kNever;
    t = std::max(t, scheduler_.now());
    const uint64_t base = cycles_at(t);
    State s = state_after(base - billed_);
    const unsigned m = mode(i);
    if (m == 0 || m == 4 || m == 5)
        return kNever;
    uint64_t total = 0;
    if (!recall_edge(i, s, total)) {
        const State from = s;
        if (!search_edge(i, s, total))
            return kNever;
        remember_edge(i, from, total, s);
    }
    // A tracked output asks next from this edge: keep the state there.
    edge_look_ = s;
    edge_cycles_ = base + total - billed_;
    edge_known_ = true;
    return time_of_cycle(base + total);
}

// From `s`, on to the first tick where channel `i`'s reference differs from its level in `s`:
// `total` cycles on, with `s` the state there. False if it holds.
bool Timer::search_edge(int i, State &s, uint64_t &total) const {
    const bool start = reference(s, i);
    const unsigned m = mode(i);
    // Each round goes to the next tick where the level may change. Levels that hold for a whole
    // stretch skip straight to its end, so a few rounds cover two update periods, after which
    // everything repeats.
    for (int round = 0; round < 8; ++round) {
        if (!time_driven(s))
            return false;
        const uint16_t v = s.ccr[i];
        const uint64_t end = ticks_to_stretch_end(s);
        uint64_t ticks = std::min(ticks_to_value(s, v), end);
        if (m >= 6 && s.cnt <= s.arr) {
            ticks = (v == 0 || v > s.arr) ? end : std::min(ticks, ticks_to_value(s, 0));
        }
        if (ticks == kForever)
            return false;
        const uint64_t cycles = ticks_to_cycles(s, ticks);
        Tally tally;
        run(s, cycles, tally);
        total += cycles;
        if (reference(s, i) != start)
            return true;
    }
    return false;
}

bool Timer::same_state(const State &a, const State &b) {
    static_assert(sizeof(State) == 24, "no padding between the fields");
    return std::memcmp(&a, &b, sizeof(State)) == 0;
}

// The search reads nothing but the state it starts from and the registers, so while they hold, a
// start it has seen (a steady output comes back to the same state every period) ends the same
// way: the same distance on, in the same state.
bool Timer::recall_edge(int i, State &s, uint64_t &total) const {
    for (const EdgeMemo &memo : edge_memos_) {
        if (memo.known && memo.channel == i && same_state(memo.from, s)) {
            s = memo.at_edge;
            total = memo.cycles;
            return true;
        }
    }
    return false;
}

void Timer::remember_edge(int i, const State &from, uint64_t cycles, const State &at_edge) const {
    EdgeMemo &memo = edge_memos_[next_memo_];
    next_memo_ = (next_memo_ + 1) % edge_memos_.size();
    memo = EdgeMemo{from, at_edge, cycles, i, true};
}

void Timer::forget_edges() {
    for (EdgeMemo &memo : edge_memos_)
        memo.known = false;
}

// ---- Encoder interface -------------------------------------------------------------------------

unsigned Timer::encoder_mode() const {
    const unsigned sms = regs_.smcr & kSms;
    return sms >= 1 && sms <= 3 ? sms : 0;
}

// TI1FP1 or TI2FP2: the pin level through CC1P or CC2P. The input filter is not modelled.
bool Timer::ti(int input) const {
    return ti_raw_[input] != (((regs_.ccer >> (kCcerChannel * input)) & kCcp) != 0);
}

void Timer::input_changed(int channel, bool level) {
    const int input = channel - 1;
    if (input < 0 || input > 1 || ti_raw_[input] == level)
        return;
    sync();
    forget_looks();
    forget_edges();
    ti_raw_[input] = level;
    const unsigned sms = encoder_mode();
    // SMS 001 counts the edges of TI2, 010 those of TI1, 011 both.
    if (sms == 0 || !regs_.state.cen || !(sms & (input == 0 ? 2u : 1u)))
        return;
    // "Counting direction versus encoder signals": an edge of TI1 counts up when TI1 then differs
    // from TI2, an edge of TI2 when it then equals TI1.
    const bool up = input == 0 ? ti(0) != ti(1) : ti(1) == ti(0);
    encoder_step(up);
    reschedule();
    outputs_moved();
}

void Timer::encoder_step(bool up) {
    regs_.cr1 = static_cast<uint16_t>(up ? (regs_.cr1 & ~kDir) : (regs_.cr1 | kDir));
    State &s = regs_.state;
    if (s.arr == 0)
        return;
    if (++s.presc <= s.psc)
        return;  // PSC divides the counted edges
    s.presc = 0;
    Tally tally;
    if (up) {
        if (s.cnt == s.arr) {
            s.cnt = 0;
            overflow(s, tally);
        } else {
            s.cnt = static_cast<uint16_t>(s.cnt + 1);
        }
    } else if (s.cnt == 0) {
        overflow(s, tally);
        s.cnt = s.arr;  // from the auto-reload value the update has just loaded
    } else {
        --s.cnt;
    }
    for (int i = 0; i < 4; ++i) {
        if (s.cnt == s.ccr[i])
            note_matches(s, i, 1, tally);
    }
    apply(tally);
}

// ---- Registers ---------------------------------------------------------------------------------

uint8_t Timer::register_widths(uint32_t offset) const {
    if (!advanced_ && (offset == RCR || offset == BDTR))
        return 0;  // reserved on TIM2 to TIM4
    return half_word_every_four(offset, DMAR);
}

uint32_t Timer::read(uint32_t offset, unsigned) {
    // Only CR1 (CEN under OPM), SR and CNT show what the clock did. Billing the time is the same
    // now or at the next access, so the others leave it unless a flag that sets meanwhile would
    // raise a request.
    if (offset == CR1 || offset == SR || offset == CNT ||
        (regs_.dier & ~regs_.sr & (kUif | kCcFlags)))
        sync();
    switch (offset) {
        case CR1:
            return regs_.cr1 | (regs_.state.cen ? kCen : 0);
        case CR2:
            return regs_.cr2;
        case SMCR:
            return regs_.smcr;
        case DIER:
            return regs_.dier;
        case SR:
            return regs_.sr;
        case CCMR1:
            return regs_.ccmr1;
        case CCMR2:
            return regs_.ccmr2;
        case CCER:
            return regs_.ccer;
        case CNT:
            return regs_.state.cnt;
        case PSC:
            return regs_.psc;
        case ARR:
            return regs_.arr;
        case RCR:
            return regs_.rcr;
        case BDTR:
            return regs_.bdtr;
        case DCR:
            return regs_.dcr;
        case DMAR:
            return regs_.dmar;
        default:
            if (offset >= CCR1 && offset <= CCR4)
                return regs_.ccr[(offset - CCR1) / 4];  // preload
            return 0;                                   // EGR reads 0
    }
}

void Timer::write(uint32_t offset, unsigned, uint32_t value) {
    sync();
    forget_looks();
    forget_edges();
    // The requests follow SR and DIER alone, and are up to date with them here.
    const uint16_t sr_was = regs_.sr, dier_was = regs_.dier;
    const auto v = static_cast<uint16_t>(value);
    switch (offset) {
        case CR1: {
            const uint16_t dir =
                encoder_mode() ? (regs_.cr1 & kDir) : (v & kDir);  // read-only there
            regs_.cr1 = static_cast<uint16_t>((v & Registers::kCr1Kept) | dir);
            regs_.state.cen = v & kCen;
            break;
        }
        case CR2:
            regs_.cr2 = v & (advanced_ ? Registers::kCr2AdvancedWritable : Registers::kCr2Writable);
            break;
        case SMCR:
            regs_.smcr = v & Registers::kSmcrWritable;
            break;
        case DIER:
            regs_.dier =
                v & (advanced_ ? Registers::kDierAdvancedWritable : Registers::kDierWritable);
            break;
        case SR:
            regs_.sr &= v;
            break;  // rc_w0: writing 1 leaves a flag as it is
        case EGR:
            if (v & 1)
                force_update();
            for (int i = 0; i < 4; ++i) {
                if ((v & (kCc1 << i)) && !is_output(i))
                    regs_.ccr[i] = regs_.state.ccr[i] = regs_.state.cnt;
            }
            regs_.sr |= v & (advanced_ ? Registers::kEgrAdvancedFlags : Registers::kEgrFlags);
            break;
        case CCMR1:
        case CCMR2: {
            latch_references();
            uint16_t &ccmr = offset == CCMR1 ? regs_.ccmr1 : regs_.ccmr2;
            const int first = offset == CCMR1 ? 0 : 2;
            uint16_t locked = 0;  // CCxS is writable only while the channel is off
            if (regs_.ccer & (kCce << (kCcerChannel * first)))
                locked |= kCcs;
            if (regs_.ccer & (kCce << (kCcerChannel * (first + 1))))
                locked |= kCcs << kCcmrChannel;
            ccmr = static_cast<uint16_t>((v & ~locked) | (ccmr & locked));
            decode_channels();
            break;
        }
        case CCER:
            regs_.ccer =
                v & (advanced_ ? Registers::kCcerAdvancedWritable : Registers::kCcerWritable);
            break;
        case CNT:
            regs_.state.cnt = v;
            break;
        case PSC:
            regs_.psc = v;
            break;  // the prescaler in use changes at the next update event
        case ARR:
            regs_.arr = v;
            if (!(regs_.cr1 & kArpe))
                regs_.state.arr = v;
            break;
        case RCR:
            regs_.rcr = v & Registers::kRcrWritable;
            break;
        case BDTR:
            regs_.bdtr = v;
            break;
        case DCR:
            regs_.dcr = v & Registers::kDcrWritable;
            break;
        case DMAR:
            regs_.dmar = v;
            break;
        default:
            if (offset >= CCR1 && offset <= CCR4) {
                const int i = static_cast<int>(offset - CCR1) / 4;
                if (!is_output(i))
                    break;  // read-only in input capture
                regs_.ccr[i] = v;
                const uint16_t ccmr = i < 2 ? regs_.ccmr1 : regs_.ccmr2;
                if (!((ccmr >> ((i % 2) * kCcmrChannel)) & kOcpe))
                    regs_.state.ccr[i] = v;  // OCxPE clear
            }
            break;
    }
    if (regs_.sr != sr_was || regs_.dier != dier_was)
        update_irq();
    reschedule();
    outputs_moved();
}

void Timer::reset() {
    sync();
    forget_looks();
    forget_edges();
    regs_ = Registers{};
    decode_channels();
    update_irq();
    reschedule();
    outputs_moved();
}

// EGR.UG: the counter and the prescaler counter restart and the shadows load at once. Under
// UDIS only the restart happens; under URS the update sets no flag.
void Timer::force_update() {
    State &s = regs_.state;
    s.presc = 0;
    if (!(regs_.cr1 & kUdis)) {
        Tally tally;
        update_event(s, tally);
        if (!(regs_.cr1 & kUrs))
            regs_.sr |= kUif;
    }
    s.cnt = (encoder_mode() && (regs_.cr1 & kDir)) ? s.arr : 0;
}

Time Timer::next_change(uint32_t offset) const {
    if (encoder_mode() && (offset == CNT || offset == SR || offset == CR1)) {
        return kAtNextEvent;  // they follow the pins, which any event may move
    }
    switch (offset) {
        case CNT: {
            const State s = now_state();
            if (!time_driven(s))
                return kNever;
            return time_of_cycle(cycles_at(scheduler_.now()) + ticks_to_cycles(s, 1));
        }
        case SR:
            return next_flag_time(static_cast<uint16_t>(~regs_.sr & (kUif | kCcFlags)));
        case CR1:
            return (regs_.cr1 & kOpm) ? next_flag_time(kUif) : kNever;  // OPM clears CEN
        default:
            return kNever;
    }
}

// When the first of `flags` (UIF, CCxIF) next sets, if nothing is touched.
Time Timer::next_flag_time(uint16_t flags) const {
    const State s = now_state();
    uint64_t best = kForever;
    if (flags & kUif)
        best = cycles_to_update(s);
    for (int i = 0; i < 4; ++i) {
        if ((flags & (kCc1 << i)) && is_output(i))
            best = std::min(best, cycles_to_match(s, i));
    }
    return best == kForever ? kNever : time_of_cycle(cycles_at(scheduler_.now()) + best);
}

// The requests follow the flags and DIER, and every change of either updates them: with no new
// flag there is nothing to update.
void Timer::apply(const Tally &tally) {
    const uint16_t was = regs_.sr;
    if (tally.updates > 0)
        regs_.sr |= kUif;
    regs_.sr = static_cast<uint16_t>(regs_.sr | (tally.matched << 1));
    if (regs_.sr != was)
        update_irq();
}

// The interrupt requests follow the enabled flags as levels. TIM1's flags go to four lines
// (RM0008 10.1.2, table 63: TIM1_BRK, TIM1_UP, TIM1_TRG_COM, TIM1_CC): BIF; UIF; COMIF and TIF;
// CC1IF to CC4IF.
void Timer::update_irq() {
    const uint16_t asked =
        regs_.sr & regs_.dier &
        (advanced_ ? Registers::kAdvancedInterruptFlags : Registers::kInterruptFlags);
    uint8_t levels = 0;
    if (advanced_) {
        levels = static_cast<uint8_t>(((asked & kBreak) ? 1u : 0u) | ((asked & kUpdate) ? 2u : 0u) |
                                      ((asked & (kCom | kTrigger)) ? 4u : 0u) |
                                      ((asked & kChannelEvents) ? 8u : 0u));
    } else {
        levels = asked != 0 ? 1u : 0u;
    }
    const uint8_t moved = levels ^ irq_levels_;
    irq_levels_ = levels;
    if (irq_line_ < 0)
        return;
    for (int n = 0; n < 4; ++n) {
        if ((moved >> n) & 1u)
            nvic_.set_level(irq_line_ + n, ((levels >> n) & 1u) != 0);
    }
}

// Arms the event for the time the next enabled flag sets, so the request rises on time.
void Timer::reschedule() {
    const auto watched = static_cast<uint16_t>(regs_.dier & ~regs_.sr & (kUif | kCcFlags));
    const Time t = (irq_line_ >= 0 && watched) ? next_flag_time(watched) : kNever;
    if (t == kNever) {
        irq_event_.cancel();
    } else {
        irq_event_.schedule_at(t);
    }
}

}  // namespace vchip
