#include "vchip/usart.h"

#include <algorithm>
#include <bitset>

namespace vchip {

namespace {
constexpr uint32_t kBase = 0x40013800;  // USART1, the one this chip model carries

enum Offset : uint32_t {
    SR = 0x00,
    DR = 0x04,
    BRR = 0x08,
    CR1 = 0x0C,
    CR2 = 0x10,
    CR3 = 0x14,
    GTPR = 0x18
};
constexpr uint16_t kCleared0Bits = Usart::kRxne | Usart::kTc | Usart::kLbd | Usart::kCts;
constexpr uint16_t kErrorBits = Usart::kPe | Usart::kFe | Usart::kNe | Usart::kOre | Usart::kIdle;

bool odd_ones(uint32_t v) {
    return std::bitset<16>(v).count() % 2 != 0;
}
}  // namespace

bool UsartFrame::level_at(Time t) const {
    if (t < start || t >= stop_start())
        return true;
    const Time k = (t - start) / bit_time;
    return k != 0 && ((data >> (k - 1)) & 1u) != 0;
}

Time UsartFrame::next_change_after(Time t) const {
    const bool now = level_at(t);
    if (t < start)
        return start;  // the start bit always falls
    // Bit k starts at start + k * bit_time: data bit k - 1, then the stop bits (high) at k = n + 1.
    for (Time k = (t - start) / bit_time + 1; k <= data_bits + 1u; ++k) {
        const bool level = k > data_bits || ((data >> (k - 1)) & 1u) != 0;
        if (level != now)
            return start + k * bit_time;
    }
    return kNever;
}

Usart::Usart(const char *name, Scheduler &scheduler, Rcc &rcc, Findings &findings, Nvic &nvic,
             int irq_line, Gpio &port, int tx_pin, int rx_pin)
    : name_(name),
      scheduler_(scheduler),
      rcc_(rcc),
      findings_(findings),
      nvic_(nvic),
      irq_line_(irq_line),
      port_(port),
      tx_pin_(tx_pin),
      rx_pin_(rx_pin),
      shift_done_(scheduler, [this] { shifter_done(); }),
      tx_edge_(scheduler, [this] { tx_line_moved(); }),
      rx_sample_(scheduler, [this] { rx_sample(); }),
      rx_idle_(scheduler, [this] { idle_check(); }),
      rx_wave_edge_(scheduler, [this] { rx_wave_edge(); }) {
    port_.watch(rx_pin_, [this](bool level) { rx_edge(level); });
}

Time Usart::bit_time() const {
    return cycles_to_time(regs_.brr, rcc_.pclk2_hz());
}

unsigned Usart::stop_half_bits() const {
    static constexpr unsigned kHalves[4] = {2, 1, 4, 3};  // STOP: 1, 0.5, 2, 1.5 stop bits
    return kHalves[(regs_.cr2 & kStop) >> kStopShift];
}

uint16_t Usart::status() const {
    return static_cast<uint16_t>((regs_.sr & ~kTxe) | (regs_.tdr_full ? 0 : kTxe));
}

bool Usart::request() const {
    const uint16_t s = status();
    return ((regs_.cr1 & kRxneie) && (s & (kRxne | kOre))) ||
           ((regs_.cr1 & kTxeie) && (s & kTxe)) || ((regs_.cr1 & kTcie) && (s & kTc)) ||
           ((regs_.cr1 & kIdleie) && (s & kIdle)) || ((regs_.cr1 & kPeie) && (s & kPe)) ||
           ((regs_.cr3 & kEie) && (regs_.cr3 & kDmar) && (s & (kFe | kNe | kOre)));
}

void Usart::update_request() {
    const bool now = request();
    if (now != requesting_) {
        requesting_ = now;
        nvic_.set_level(irq_line_, now);
    }
}

uint32_t Usart::read(uint32_t offset, unsigned) {
    switch (offset) {
        case SR:
            regs_.sr_seen = status();
            return regs_.sr_seen;
        case DR: {
            // RXNE goes with any read; the error flags only after a read of SR showed them.
            regs_.sr &= static_cast<uint16_t>(~(kRxne | (regs_.sr_seen & kErrorBits)));
            regs_.sr_seen &= static_cast<uint16_t>(~kErrorBits);
            update_request();
            return regs_.rdr;
        }
        case BRR:
            return regs_.brr;
        case CR1:
            return regs_.cr1;
        case CR2:
            return regs_.cr2;
        case CR3:
            return regs_.cr3;
        case GTPR:
            return regs_.gtpr;
        default:
            return 0;
    }
}

void Usart::write(uint32_t offset, unsigned, uint32_t value) {
    const auto v = static_cast<uint16_t>(value);
    switch (offset) {
        case SR:
            regs_.sr &= static_cast<uint16_t>(~(~v & kCleared0Bits));
            break;  // write 0 to clear
        case DR:
            regs_.tdr = v & kDrData;
            regs_.tdr_full = true;
            if (regs_.sr_seen & kTc)
                regs_.sr &= static_cast<uint16_t>(~kTc);
            regs_.sr_seen &= static_cast<uint16_t>(~kTc);
            if (regs_.shifter == Shifter::Idle)
                load_shifter();
            break;
        case BRR:
            regs_.brr = v;
            if (regs_.shifter == Shifter::Idle)
                load_shifter();  // a waiting character can go now
            break;
        case CR1:
            write_cr1(v);
            break;
        case CR2:
            report_not_modelled(CR2, static_cast<uint16_t>(v & ~regs_.cr2));
            regs_.cr2 = v & Registers::kCr2Writable;
            break;
        case CR3:
            report_not_modelled(CR3, static_cast<uint16_t>(v & ~regs_.cr3));
            regs_.cr3 = v & Registers::kCr3Writable;
            break;
        case GTPR:
            regs_.gtpr = v;
            break;
        default:
            return;
    }
    update_request();
    tx_line_moved();
}

// The modes this model leaves out, each named once as it is turned on (RM0008 27.6.4 to 27.6.6):
// a break (SBK) and mute mode (RWU); the clock pin (CLKEN) and LIN (LINEN); IrDA (IREN),
// half-duplex (HDSEL), smartcard (SCEN), DMA (DMAR, DMAT) and hardware flow control (RTSE,
// CTSE, CTSIE).
void Usart::report_not_modelled(uint32_t offset, uint16_t rising) {
    static constexpr UnmodelledBit kBits[] = {
        {CR1, kSbk, "SBK"},     {CR1, kRwu, "RWU"},   {CR2, kClken, "CLKEN"},
        {CR2, kLinen, "LINEN"}, {CR3, kIren, "IREN"}, {CR3, kHdsel, "HDSEL"},
        {CR3, kScen, "SCEN"},   {CR3, kDmar, "DMAR"}, {CR3, kDmat, "DMAT"},
        {CR3, kRtse, "RTSE"},   {CR3, kCtse, "CTSE"}, {CR3, kCtsie, "CTSIE"},
    };
    findings_.record_not_modelled(kBits, scheduler_.now(), name_, kBase, 2, offset, rising);
}

void Usart::write_cr1(uint16_t value) {
    report_not_modelled(CR1, static_cast<uint16_t>(value & ~regs_.cr1));
    const bool tx_was = tx_enabled(), rx_was = rx_enabled();
    regs_.cr1 = value & Registers::kCr1Writable;
    // Enabling the transmitter first sends an idle frame, as the real part does; a character
    // still leaving is finished first, since clearing UE stops the USART only after it.
    if (!tx_was && tx_enabled()) {
        regs_.preamble_due = true;
        if (regs_.shifter == Shifter::Idle)
            load_shifter();
    }
    if (rx_was && !rx_enabled())
        rx_abort();
    if (!rx_was && rx_enabled())
        rx_follow_wave();  // it hears the edges from now on
}

void Usart::reset() {
    rx_abort();
    shift_done_.cancel();
    const uint16_t rdr = regs_.rdr;
    regs_ = Registers{};
    regs_.rdr = rdr;
    update_request();
    tx_line_moved();
}

// The shifter is free: it takes an idle frame if one is due, else the waiting character.
void Usart::load_shifter() {
    const Time bit = bit_time();
    if (!tx_enabled() || bit == 0 || (!regs_.preamble_due && !regs_.tdr_full)) {
        regs_.shifter = Shifter::Idle;
        return;
    }
    UsartFrame frame = frame_of(regs_.tdr, scheduler_.now());
    if (regs_.preamble_due) {
        regs_.preamble_due = false;
        regs_.shifter = Shifter::Preamble;
        frame.data = 0;
    } else {
        regs_.tdr_full = false;
        regs_.shifter = Shifter::Frame;
    }
    shifting_ = frame;
    // An idle frame lasts as long as a character: start, data and stop bits all high.
    shift_done_.schedule_at(frame.end());
    if (regs_.shifter == Shifter::Frame) {
        for (const auto &listener : transmit_listeners_)
            listener(frame);
    }
}

// The frame that `tdr` makes at the present settings, its start bit beginning at `start`.
UsartFrame Usart::frame_of(uint16_t tdr, Time start) const {
    const auto n = static_cast<uint8_t>(data_bits());
    uint16_t word = tdr & ((1u << n) - 1);
    if (regs_.cr1 & kPce) {  // the top data bit carries the parity of the others
        const uint16_t low = word & ((1u << (n - 1)) - 1);
        const bool one = odd_ones(low) != ((regs_.cr1 & kPs) != 0);
        word = static_cast<uint16_t>(low | (one ? 1u << (n - 1) : 0));
    }
    return UsartFrame{start, word, bit_time(), n, static_cast<uint8_t>(stop_half_bits())};
}

void Usart::shifter_done() {
    regs_.shifter = Shifter::Idle;
    load_shifter();
    if (regs_.shifter == Shifter::Idle && !regs_.tdr_full)
        regs_.sr |= kTc;
    update_request();
    tx_line_moved();
}

void Usart::watchers_changing(int line) {
    if (line == 0)
        port_.refresh(tx_pin_);
}

void Usart::watchers_changed(int line) {
    if (line == 0)
        tx_line_moved();  // a new watcher may need the edges one by one
}

bool Usart::tx_edges_heard() const {
    const bool shows_frames = port_.is_alternate(tx_pin_) && !(port_.config(tx_pin_) & Gpio::kCnf0);
    return !shows_frames || port_.tracked(tx_pin_) || port_.watchers(tx_pin_) > frame_takers_;
}

// Lets watchers of the TX pin see its edges when they happen. When they take the characters
// whole, only outside a character: what a register access does between characters, and at the
// end of one the level after it if that differs from the level before it (a transmitter turned
// off meanwhile leaves the line low); inside one the pin is left alone.
void Usart::tx_line_moved() {
    const bool heard = tx_edges_heard();
    if (heard || regs_.shifter != Shifter::Frame)
        port_.refresh(tx_pin_);
    const Time next = heard ? PinDriver::next_change(0) : kNever;
    if (next == kNever) {
        tx_edge_.cancel();
    } else if (next > scheduler_.now()) {
        tx_edge_.schedule_at(next);
    }
    outputs_moved();
}

bool Usart::drives(int line) const {
    return line == 0 && (tx_enabled() || regs_.shifter != Shifter::Idle);
}

bool Usart::level(int line) const {
    if (line != 0)
        return false;
    return regs_.shifter != Shifter::Frame || shifting_.level_at(scheduler_.now());
}

Time Usart::next_change(uint32_t offset) const {
    if (offset != SR && offset != DR)
        return kNever;
    Time next = kNever;
    for (const Event *e : {&shift_done_, &rx_sample_, &rx_idle_}) {
        if (e->armed())
            next = std::min(next, e->when());
    }
    // Idle, a receiver waits for a start bit that any event may bring.
    return next == kNever && rx_enabled() ? kAtNextEvent : next;
}

Time Usart::next_change_after(int line, Time t) const {
    if (line != 0 || regs_.shifter == Shifter::Idle)
        return kNever;
    t = std::max(t, scheduler_.now());
    if (regs_.shifter == Shifter::Frame && t < shifting_.end()) {
        const Time edge = shifting_.next_change_after(t);
        if (edge != kNever)
            return edge;
    }
    // From the stop bits or the idle frame, the next change is the start bit of a waiting one,
    // after the idle frame that a re-enabled transmitter still owes.
    if (!regs_.tdr_full || !tx_enabled() || bit_time() == 0)
        return kNever;
    Time start = shifting_.end();
    if (regs_.preamble_due) {
        const UsartFrame idle = frame_of(0, start);
        start = idle.end();
    }
    return frame_of(regs_.tdr, start).next_change_after(t);
}

void Usart::rx_edge(bool level) {
    if (receiving_) {
        rx_edges_.emplace_back(scheduler_.now(), level);
        return;
    }
    rx_idle_edge(level, false);
}

// An edge on a line with no character being read: a rising one may start the idle count, a
// falling one a character.
void Usart::rx_idle_edge(bool level, bool from_wave) {
    if (!rx_enabled())
        return;
    if (level) {
        arm_idle_check(scheduler_.now());
        return;
    }
    rx_bit_ = bit_time();
    if (rx_bit_ == 0)
        return;
    rx_idle_.cancel();
    rx_wave_edge_.cancel();
    receiving_ = true;
    rx_from_wave_ = from_wave;
    rx_start_ = scheduler_.now();
    rx_index_ = 0;
    rx_word_ = 0;
    rx_noise_ = rx_framing_ = false;
    rx_level_before_ = false;
    rx_edges_.clear();
    Time next = sample_time(0);
    // From a wave, a start bit that holds low is known at once (the wave lasts well past it):
    // the next thing anyone can see is the stop bit's sample, so the data bits are taken then.
    // A false start still ends the character at its own time.
    if (from_wave && next < rx_waves_.back().end() && !rx_level_at(next)) {
        rx_take_sample(next);
        next = sample_time(data_bits() + 1);
    }
    rx_sample_.schedule_at(next);
}

bool Usart::rx_level_at(Time t) const {
    if (rx_from_wave_) {
        if (t >= rx_span_from_ && t < rx_span_until_)
            return rx_span_level_;
        // From the start of the latest wave on, the line is that wave's: read straight from it,
        // its bit walked to from the one last read, since the samples go forward.
        if (!rx_waves_.empty() && t >= rx_waves_.back().start()) {
            rx_span_level_ = rx_waves_.back().bit_span(t, rx_span_from_, rx_span_until_);
            return rx_span_level_;
        }
        return rx_wave_level_at(t);
    }
    bool level = rx_level_before_;
    for (const auto &[when, to] : rx_edges_) {
        if (when > t)
            break;
        level = to;
    }
    return level;
}

// Where the receiver decides bit `index` of the present character: at its last sample, 9/16 of
// the bit, or half-way through a half stop bit.
Time Usart::sample_time(unsigned index) const {
    const Time bit_start = rx_start_ + index * rx_bit_;
    const bool half = index == data_bits() + 1 && stop_half_bits() == 1;
    return bit_start + (half ? rx_bit_ / 2 : 9 * rx_bit_ / 16);
}

// Bit `rx_index_` from its three samples; `at` is the last of them. False while the character
// goes on.
bool Usart::rx_take_sample(Time at) {
    const Time bit_start = rx_start_ + rx_index_ * rx_bit_;
    const unsigned n = data_bits();
    const bool half_stop = rx_index_ == n + 1 && stop_half_bits() == 1;
    bool bit = true;
    if (!half_stop) {  // the real part does not sample a half stop bit
        const Votes votes = vote(
            bit_start,
            [this](Time t, Time &until) {
                const bool level = rx_level_at(t);
                until = rx_from_wave_ ? rx_span_until_ : 0;
                return level;
            },
            [this](Time t) { return rx_level_at(t); });
        bit = votes.bit();
        if (votes.noise())
            rx_noise_ = true;
        // `at` is the third sample: its level is known already.
        rx_level_before_ = at == bit_start + 9 * rx_bit_ / 16 ? votes.last : rx_level_at(at);
    } else {
        rx_level_before_ = rx_level_at(at);
    }
    rx_edges_.clear();

    if (rx_index_ == 0 && bit) {  // false start: back to looking for a falling edge
        receiving_ = false;
        rx_noise_ = false;
        if (rx_level_before_)
            arm_idle_check(scheduler_.now());
        rx_follow_wave();
        return false;
    }
    if (rx_index_ >= 1 && rx_index_ <= n) {
        if (bit)
            rx_word_ |= static_cast<uint16_t>(1u << (rx_index_ - 1));
    } else if (rx_index_ == n + 1) {
        rx_framing_ = !bit;
        rx_complete();
        rx_follow_wave();
        return false;
    }
    ++rx_index_;
    return true;
}

// At the last sample of a bit; from a wave, every bit whose samples are past, up to the stop
// bit's, which is now.
void Usart::rx_sample() {
    const Time now = scheduler_.now();
    for (;;) {
        if (rx_from_wave_ && rx_index_ >= 1 && rx_index_ <= data_bits()) {
            rx_take_wave_data_bits(now);
        } else if (!rx_take_sample(sample_time(rx_index_))) {
            return;
        }
        if (!rx_from_wave_ || sample_time(rx_index_) > now)
            break;
    }
    const unsigned last = rx_from_wave_ ? data_bits() + 1 : rx_index_;
    rx_sample_.schedule_at(sample_time(last));
}

void Usart::rx_complete() {
    receiving_ = false;
    Received got{rx_start_, scheduler_.now(), rx_word_, rx_framing_, rx_noise_, false, false};
    if (regs_.cr1 & kPce) {
        const bool odd = odd_ones(rx_word_ & ((1u << data_bits()) - 1));
        got.parity = odd != ((regs_.cr1 & kPs) != 0);
    }
    if (regs_.sr & kRxne) {
        regs_.sr |= kOre;  // the character in the shift register is lost; DR keeps the older one
        got.overrun = true;
    } else {
        regs_.rdr = rx_word_;
        regs_.sr |= kRxne;
        if (got.framing)
            regs_.sr |= kFe;
        if (got.noise)
            regs_.sr |= kNe;
        if (got.parity)
            regs_.sr |= kPe;
        regs_.idle_armed = true;
    }
    for (const auto &listener : receive_listeners_)
        listener(got);
    if (rx_level_before_)
        arm_idle_check(scheduler_.now());
    update_request();
}

void Usart::rx_abort() {
    receiving_ = false;
    rx_sample_.cancel();
    rx_idle_.cancel();
    rx_wave_edge_.cancel();
    rx_edges_.clear();
}

// IDLE: a whole character time of high line after a character has come in.
void Usart::arm_idle_check(Time line_high_since) {
    if (!regs_.idle_armed || bit_time() == 0)
        return;
    rx_idle_.schedule_at(frame_of(0, line_high_since).end());
}

void Usart::idle_check() {
    if (receiving_ || !rx_enabled() || !regs_.idle_armed || !port_.level(rx_pin_))
        return;
    regs_.idle_armed = false;
    regs_.sr |= kIdle;
    update_request();
}

}  // namespace vchip
