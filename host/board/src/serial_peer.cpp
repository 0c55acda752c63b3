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
      rx_event_(chip.scheduler, [this] { stop_sample(); }) {
    chip_.gpioa.drive(kTxPin, true);  // an idle line is high
    chip_.gpioa.watch(kRxPin, [this](bool level) { line_edge(level); });
    std::stable_sort(bursts_.begin(), bursts_.end(),
                     [](const SerialBurst &a, const SerialBurst &b) { return a.t_s < b.t_s; });
    arm_next_burst();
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
    if (receiving_) {
        rx_edges_.push_back({chip_.now(), level});
        return;
    }
    if (level)
        return;
    // A falling edge on an idle line: a start bit.
    rx_edges_.clear();
    start_character(chip_.now());
}

// From the start bit's falling edge at `start`, the character's edges are kept and it is read
// whole at its stop bit's mid-point, nine and a half bits on.
void SerialPeer::start_character(vchip::Time start) {
    receiving_ = true;
    rx_start_ = start;
    rx_event_.schedule_at(edge(rx_start_, 19 * k64ths / 2));
}

// Samples every bit at its mid-point from the kept edges. A start bit that is high again at its
// mid-point was a glitch; the receiver then looks for the next falling edge.
void SerialPeer::stop_sample() {
    const auto level_at = [this](vchip::Time t) {
        bool level = false;  // the start bit: its falling edge is not kept
        for (const Change &c : rx_edges_) {
            if (c.at > t)
                break;
            level = c.level;
        }
        return level;
    };
    const auto mid = [this](unsigned bit) { return edge(rx_start_, (2 * bit + 1) * k64ths / 2); };
    receiving_ = false;
    const bool glitch = level_at(mid(0));
    if (glitch) {
        // Back to looking for a falling edge, among the edges kept since the glitch too.
        const vchip::Time check = mid(0);
        const auto start = std::find_if(rx_edges_.begin(), rx_edges_.end(),
                                        [&](const Change &c) { return c.at > check && !c.level; });
        if (start == rx_edges_.end()) {
            rx_edges_.clear();
            return;
        }
        const vchip::Time at = start->at;
        rx_edges_.erase(rx_edges_.begin(), start + 1);
        start_character(at);
        return;
    }
    uint8_t byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (level_at(mid(bit + 1)))
            byte = static_cast<uint8_t>(byte | (1u << bit));
    }
    const bool framing = !level_at(mid(9));
    rx_edges_.clear();
    const PeerByte got{rx_start_, chip_.now(), byte, framing};
    for (const auto &listener : listeners_)
        listener(got);
}

}  // namespace board
