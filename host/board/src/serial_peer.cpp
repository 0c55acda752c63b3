#include "board/serial_peer.h"

#include <algorithm>
#include <cmath>

namespace board {

namespace {
constexpr uint64_t k64ths = 64;  // samples are placed in 64ths of a bit
}  // namespace

SerialPeer::SerialPeer(vchip::Chip &chip, const std::vector<SerialBurst> &bursts, double baud)
    : chip_(chip),
      milli_baud_(static_cast<uint64_t>(std::llround(baud * 1000))),
      tx_event_(chip.scheduler, [this] { transmit_due(); }),
      burst_event_(chip.scheduler, [this] { burst_due(); }),
      bursts_(bursts),
      rx_event_(chip.scheduler, [this] { stop_sample(); }),
      rx_follow_(chip.scheduler, [this] {
          rx_edges_.clear();
          level_before_ = line_level_;  // outside the character, the line as the port told it
          start_character(chip_.now());
      }) {
    for (unsigned bit = 0; bit < 10; ++bit)
        mids_[bit] = edge(0, (2 * bit + 1) * k64ths / 2);
    chip_.gpioa.drive(kTxPin, true);  // an idle line is high
    chip_.gpioa.watch(kRxPin, [this](bool level) { line_edge(level); });
    line_level_ = chip_.gpioa.level(kRxPin);
    chip_.usart1.frames_replace_edges();
    chip_.usart1.on_transmit([this](const vchip::UsartFrame &frame) { frame_started(frame); });
    std::stable_sort(bursts_.begin(), bursts_.end(),
                     [](const SerialBurst &a, const SerialBurst &b) { return a.t_s < b.t_s; });
    arm_next_burst();
}

// The pin goes back to the level last driven, so that the port never asks a peer that is gone.
SerialPeer::~SerialPeer() {
    if (closed_form_)
        chip_.gpioa.drive_closed_form(kTxPin, nullptr);
}

// Each burst is queued when its time comes, so that bytes sent live in the meantime (typed on a
// terminal) go out first instead of waiting behind the whole script.
void SerialPeer::arm_next_burst() {
    if (next_burst_ < bursts_.size())
        burst_event_.schedule_at(time_at_or_after(bursts_[next_burst_].t_s));
}

void SerialPeer::burst_due() {
    const SerialBurst &burst = bursts_[next_burst_++];
    if (burst.break_chars != 0)
        send_break(burst.break_chars);
    else
        send(burst.bytes, burst.fault);
    arm_next_burst();
}

// Bit edges fall on exact multiples of the bit time from the start bit, so no rounding adds up.
vchip::Time SerialPeer::bit_edge(vchip::Time start, unsigned bits) {
    return start + vchip::cycles_to_time(bits, kBaud);
}

vchip::Time SerialPeer::edge(vchip::Time start, uint64_t sixty_fourths) const {
    return start + vchip::cycles_to_time(sixty_fourths * 1000, milli_baud_ * k64ths);
}

void SerialPeer::queue(const Waiting &w) {
    waiting_.push_back(w);
    if (!tx_event_.armed())
        tx_event_.schedule_at(std::max(free_at_, chip_.now()));
}

void SerialPeer::send(const std::vector<uint8_t> &bytes, LineFault fault) {
    for (uint8_t byte : bytes)
        queue({byte, fault, 0});
}

void SerialPeer::send_break(uint32_t chars) {
    if (chars != 0)
        queue({0, LineFault::None, chars});
}

// The character as it goes on the wire, from `start`.
vchip::RxWave SerialPeer::wave_of(const Waiting &w, vchip::Time start) const {
    vchip::RxWave wave{start, milli_baud_, 1, 0, 9};
    if (w.break_chars != 0) {
        // The line low for whole characters, then one high bit, as a transmitter ends a break
        // with a stop bit, so that the next start bit has an edge to fall on.
        wave.low_bits = 10ull * w.break_chars;
        wave.tail = 1;
        wave.tail_bits = 1;
    } else if (w.fault == LineFault::Framing) {
        // A low stop bit lasts one bit, then the line is high for one bit before the next start
        // bit, or no falling edge would mark it.
        wave.tail = static_cast<uint16_t>(w.byte | 1u << 9);
        wave.tail_bits = 10;
    } else {
        wave.tail = static_cast<uint16_t>(w.byte | 1u << 8);
        if (w.fault == LineFault::Noise) {
            // The receiver takes three samples of each bit, at 7/16, 8/16 and 9/16 of it.
            // Inverting the first data bit over the 16th around its 8/16 sample makes them
            // disagree (noise) while the other two still give the bit. The first data bit, so
            // that a peer off by 2 % still has the 8/16 sample inside: it drifts 1.5 bits x 2 %
            // = 0.03 bit there, under the glitch's half-width of 1/32.
            wave.glitch_from = 64 + 30;
            wave.glitch_to = 64 + 34;
        }
    }
    return wave;
}

// Characters go whole to the USART when nobody else watches the pin and the pin reads what the
// peer drives (an input, not analog): then no one can tell the difference.
bool SerialPeer::whole_characters() const {
    const vchip::Gpio &port = chip_.gpioa;
    return port.watchers(kTxPin) == 1 && !port.tracked(kTxPin) && !port.is_output(kTxPin) &&
           (port.config(kTxPin) & 0xC) != 0;
}

bool SerialPeer::level_at(vchip::Time t) const {
    return wave_.level_at(t);
}

vchip::Time SerialPeer::next_change_after(vchip::Time t) const {
    return t < wave_.start ? vchip::kNever : wave_.next_change_after(t);
}

// Lays out the next waiting character, from when the line is free: edge by edge on the pin, or
// whole to the USART. One at a time: a long burst costs a few bytes of memory per byte until it
// goes, not its bit edges.
void SerialPeer::start_byte() {
    const vchip::Time start = std::max(free_at_, chip_.now());
    const Waiting w = waiting_.front();
    waiting_.pop_front();
    wave_ = wave_of(w, start);
    free_at_ = wave_.end();
    const bool whole = whole_characters();
    if (whole != closed_form_) {
        closed_form_ = whole;  // the line is high between characters, either way
        chip_.gpioa.drive_closed_form(kTxPin, whole ? this : nullptr);
    }
    if (whole) {
        chip_.usart1.rx_wave(wave_);
    } else {
        for (vchip::Time t = start; t != vchip::kNever; t = wave_.next_change_after(t))
            changes_.push_back({t, wave_.level_at(t)});
    }
    const PeerByte started{start,   free_at_,
                           w.byte,  w.break_chars != 0 || w.fault == LineFault::Framing,
                           w.fault, w.break_chars};
    for (const auto &listener : send_listeners_)
        listener(started);
}

void SerialPeer::transmit_due() {
    const vchip::Time now = chip_.now();
    for (;;) {
        while (!changes_.empty() && changes_.front().at <= now) {
            chip_.gpioa.drive(kTxPin, changes_.front().level);
            changes_.pop_front();
        }
        if (!changes_.empty() || waiting_.empty() || free_at_ > now)
            break;
        start_byte();
    }
    if (!changes_.empty())
        tx_event_.schedule_at(changes_.front().at);
    else if (!waiting_.empty())
        tx_event_.schedule_at(free_at_);
}

void SerialPeer::line_edge(bool level) {
    line_level_ = level;
    if (receiving_) {
        rx_edges_.push_back({chip_.now(), level});
        return;
    }
    if (level || (frames_whole() && frame_at(chip_.now()) != nullptr))
        return;  // a character taken whole brings its own start
    // A falling edge on an idle line: a start bit.
    rx_edges_.clear();
    level_before_ = false;
    start_character(chip_.now());
}

bool SerialPeer::frames_whole() const {
    return !chip_.usart1.tx_edges_heard();
}

void SerialPeer::frame_started(const vchip::UsartFrame &frame) {
    if (!frames_whole()) {
        frames_.clear();
        return;
    }
    const vchip::Time keep_from = receiving_ ? rx_start_ : chip_.now();
    frames_.erase(frames_.begin(),
                  std::find_if(frames_.begin(), frames_.end(),
                               [keep_from](const auto &f) { return f.end() > keep_from; }));
    frames_.push_back(frame);
    if (!receiving_) {  // its start bit falls now
        rx_follow_.cancel();
        rx_edges_.clear();
        level_before_ = line_level_;
        start_character(chip_.now());
    }
}

const vchip::UsartFrame *SerialPeer::frame_at(vchip::Time t) const {
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
        if (t >= f->start)
            return t < f->end() ? &*f : nullptr;
    }
    return nullptr;
}

// The boat's line at `t` since the start of the character being read: inside a character taken
// whole, that character; elsewhere the kept edges.
bool SerialPeer::line_at(vchip::Time t) const {
    if (const vchip::UsartFrame *f = frame_at(t))
        return f->level_at(t);
    return told_at(t);
}

// The line as the port told it, from the kept edges.
bool SerialPeer::told_at(vchip::Time t) const {
    bool level = level_before_;
    for (const Change &c : rx_edges_) {
        if (c.at > t)
            break;
        level = c.level;
    }
    return level;
}

// The first falling edge after `after`, up to now; kNever if none.
vchip::Time SerialPeer::next_fall(vchip::Time after) const {
    if (frames_.empty()) {
        for (const Change &c : rx_edges_) {
            if (c.at > after && !c.level)
                return c.at;
        }
        return vchip::kNever;
    }
    // The line changes only at kept edges and at the bits of the characters taken whole.
    std::vector<vchip::Time> instants;
    for (const Change &c : rx_edges_)
        instants.push_back(c.at);
    for (const vchip::UsartFrame &f : frames_) {
        instants.push_back(f.end());
        for (vchip::Time t = f.next_change_after(after); t != vchip::kNever && t < f.end();
             t = f.next_change_after(t))
            instants.push_back(t);
    }
    std::sort(instants.begin(), instants.end());
    bool level = line_at(after);
    for (vchip::Time t : instants) {
        if (t <= after || t > chip_.now())
            continue;
        const bool now = line_at(t);
        if (level && !now)
            return t;
        level = now;
    }
    return vchip::kNever;
}

// Between characters the receiver still hears the falling edges inside a character taken
// whole: a slow boat's bits after a character was read.
void SerialPeer::follow_frame() {
    rx_follow_.cancel();
    if (receiving_)
        return;
    const vchip::Time now = chip_.now();
    const vchip::UsartFrame *f = frame_at(now);
    if (f == nullptr)
        return;
    for (vchip::Time t = f->next_change_after(now); t != vchip::kNever;
         t = f->next_change_after(t)) {
        if (!f->level_at(t)) {
            rx_follow_.schedule_at(t);
            return;
        }
    }
}

// From the start bit's falling edge at `start`, the character's edges are kept and it is read
// whole at its stop bit's mid-point, nine and a half bits on.
void SerialPeer::start_character(vchip::Time start) {
    receiving_ = true;
    rx_start_ = start;
    rx_follow_.cancel();
    rx_event_.schedule_at(rx_start_ + mids_[9]);
}

// Whether each bit's mid-point falls inside the bit of the same number of a character at
// `bit_time`, worked out once per rate.
bool SerialPeer::mids_inside(vchip::Time bit_time) {
    if (bit_time != mids_bit_time_) {
        mids_bit_time_ = bit_time;
        mids_inside_ = bit_time != 0;
        for (unsigned bit = 0; bit < 10 && mids_inside_; ++bit)
            mids_inside_ = mids_[bit] >= bit * bit_time && mids_[bit] < (bit + 1) * bit_time;
    }
    return mids_inside_;
}

// Samples every bit at its mid-point. A start bit that is high again at its mid-point was a
// glitch; the receiver then looks for the next falling edge.
void SerialPeer::stop_sample() {
    const auto mid = [this](unsigned bit) { return rx_start_ + mids_[bit]; };
    receiving_ = false;
    if (line_at(mid(0))) {
        // Back to looking for a falling edge, among the edges kept since the glitch too.
        const vchip::Time at = next_fall(mid(0));
        if (at == vchip::kNever) {
            rx_edges_.clear();
            follow_frame();
            return;
        }
        level_before_ = told_at(at);
        rx_edges_.erase(rx_edges_.begin(),
                        std::find_if(rx_edges_.begin(), rx_edges_.end(),
                                     [&](const Change &c) { return c.at > at; }));
        start_character(at);
        return;
    }
    // Most often every mid-point falls in one character taken whole: then the line there is that
    // character's, with no search for each.
    const vchip::UsartFrame *f = frame_at(mid(0));
    const vchip::Time last = mid(9);
    bool one_frame = f != nullptr && last < f->end();
    for (size_t later = one_frame ? static_cast<size_t>(f - frames_.data()) + 1 : frames_.size();
         later < frames_.size(); ++later)
        one_frame = one_frame && frames_[later].start > last;
    // Most often it is the frame that started the character, and each mid-point falls in the
    // frame's bit of the same number: then the bits are the frame's own.
    if (one_frame && f->start == rx_start_ && mids_inside(f->bit_time)) {
        const bool stop = f->data_bits < 9 || ((f->data >> 8) & 1u) != 0;
        rx_edges_.clear();
        const PeerByte got{rx_start_, chip_.now(), static_cast<uint8_t>(f->data & 0xFF), !stop};
        for (const auto &listener : listeners_)
            listener(got);
        follow_frame();
        return;
    }
    // Inside it, bit k of the frame holds `t` while from <= t < from + bit_time: the mid-points
    // go forward, so the bit is walked to rather than divided out each time.
    vchip::Time k = 0, from = 0;
    if (one_frame) {
        k = (mid(0) - f->start) / f->bit_time;
        from = f->start + k * f->bit_time;
    }
    const auto level = [&](vchip::Time t) {
        if (!one_frame)
            return line_at(t);
        while (t - from >= f->bit_time) {
            ++k;
            from += f->bit_time;
        }
        return k == 0 || k > f->data_bits ? k != 0 : ((f->data >> (k - 1)) & 1u) != 0;
    };
    uint8_t byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (level(mid(bit + 1)))
            byte = static_cast<uint8_t>(byte | (1u << bit));
    }
    const bool framing = !level(last);
    rx_edges_.clear();
    const PeerByte got{rx_start_, chip_.now(), byte, framing};
    for (const auto &listener : listeners_)
        listener(got);
    follow_frame();
}

}  // namespace board
