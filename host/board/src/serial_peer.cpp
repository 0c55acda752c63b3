#include "board/serial_peer.h"

#include <algorithm>

namespace board {

SerialPeer::SerialPeer(vchip::Chip &chip, const std::vector<SerialBurst> &bursts)
    : chip_(chip),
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
    send(bursts_[next_burst_++].bytes);
    arm_next_burst();
}

// Bit edges fall on exact multiples of the bit time from the start bit, so no rounding adds up.
vchip::Time SerialPeer::bit_edge(vchip::Time start, unsigned bits) {
    return start + vchip::cycles_to_time(bits, kBaud);
}

void SerialPeer::send(const std::vector<uint8_t> &bytes) {
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    if (!tx_event_.armed() && !waiting_.empty())
        tx_event_.schedule_at(std::max(free_at_, chip_.now()));
}

// Lays out the level changes of the next waiting byte, from when the line is free. One byte at
// a time: a long burst costs a byte of memory per byte until it goes, not its bit edges.
void SerialPeer::start_byte() {
    const vchip::Time start = std::max(free_at_, chip_.now());
    const uint8_t byte = waiting_.front();
    waiting_.pop_front();
    // Start bit, eight data bits LSB first, stop bit: one change per level change.
    bool level = true;
    for (unsigned bit = 0; bit < 10; ++bit) {
        const bool next = bit == 0 ? false : bit == 9 ? true : ((byte >> (bit - 1)) & 1) != 0;
        if (next != level)
            changes_.push_back({bit_edge(start, bit), next});
        level = next;
    }
    free_at_ = bit_edge(start, 10);
    const PeerByte started{start, free_at_, byte, false};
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
    rx_event_.schedule_at(rx_start_ + bit_edge(0, 19) / 2);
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
    const auto mid = [this](unsigned bit) { return rx_start_ + bit_edge(0, 2 * bit + 1) / 2; };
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
