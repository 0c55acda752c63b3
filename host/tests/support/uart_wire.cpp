/*
 * Turns bytes into timed levels on a pin, and recorded levels back into bytes. Sending queues
 * level changes in time order, and a single scheduler event plays them from the front, re-arming
 * itself until the queue is empty. Decoding works on a plain list of edges, so a watched pin and a
 * USART's log can be read the same way.
 */
#include "uart_wire.h"

#include <algorithm>

namespace uart_wire {

using vchip::Time;

Transmitter::Transmitter(vchip::Scheduler &scheduler, vchip::Gpio &port, int pin, uint32_t baud)
    : scheduler_(scheduler),
      port_(port),
      pin_(pin),
      bit_(vchip::kS / baud),
      next_(scheduler, [this] { change_due(); }) {
    port_.drive(pin_, true);
}

Time Transmitter::send(uint8_t byte, Time at, bool good_stop) {
    const Time start = std::max({at, free_at_, scheduler_.now()});
    // Compares with the last level queued, not the pin's present one, so byte 0x00 queues just two
    // changes: a fall at the start and a rise at bit 9.
    auto level_to = [&](Time t, bool level) {
        if (level != last_level_)
            changes_.push_back({t, level});
        last_level_ = level;
    };
    level_to(start, false);
    for (int i = 0; i < 8; ++i)
        level_to(start + (1 + i) * bit_, ((byte >> i) & 1) != 0);
    level_to(start + 9 * bit_, good_stop);
    level_to(start + 10 * bit_, true);
    free_at_ = start + 10 * bit_;
    // An armed event already waits for the front change, and new ones go behind it.
    if (!next_.armed())
        next_.schedule_at(changes_.front().time);
    return free_at_;
}

Time Transmitter::send(const std::string &text, Time at) {
    Time end = std::max(at, free_at_);
    for (const char c : text)
        end = send(static_cast<uint8_t>(c), at);
    return end;
}

void Transmitter::change_due() {
    // After a bad stop bit, the rise at bit 10 and the next start bit's fall can share one time;
    // both are driven here, in order.
    while (!changes_.empty() && changes_.front().time <= scheduler_.now()) {
        port_.drive(pin_, changes_.front().level);
        changes_.pop_front();
    }
    if (!changes_.empty())
        next_.schedule_at(changes_.front().time);
}

PinRecorder::PinRecorder(const vchip::Scheduler &scheduler, vchip::Gpio &port, int pin)
    : initial_(port.level(pin)) {
    port.watch(pin, [this, &scheduler](bool level) { edges_.push_back({scheduler.now(), level}); });
}

namespace {
bool level_at(const std::vector<Edge> &edges, bool initial, Time t) {
    bool level = initial;
    for (const Edge &e : edges) {
        // An edge at exactly `t` already counts.
        if (e.time > t)
            break;
        level = e.level;
    }
    return level;
}
}  // namespace

std::vector<Character> decode(const std::vector<Edge> &edges, bool initial, Time bit_time,
                              Time until) {
    std::vector<Character> out;
    Time resume = 0;
    for (const Edge &e : edges) {
        if (e.level || e.time < resume)
            continue;
        const Time start = e.time;
        // With a start at 1000 and a bit time of 100, the start bit is sampled at 1050 and the
        // stop bit at 1950.
        auto mid = [&](int bit) { return start + bit * bit_time + bit_time / 2; };
        if (mid(9) > until)
            break;
        if (level_at(edges, initial, mid(0)))
            continue;  // a glitch, not a start bit
        Character c{start, 0, level_at(edges, initial, mid(9))};
        for (int i = 0; i < 8; ++i) {
            if (level_at(edges, initial, mid(1 + i)))
                c.byte |= static_cast<uint8_t>(1u << i);
        }
        out.push_back(c);
        // Resuming at mid-stop, not its end, still accepts a start bit that comes up to half a bit
        // early.
        resume = mid(9);
    }
    return out;
}

std::vector<Edge> edges_of(const std::vector<vchip::UsartFrame> &log) {
    std::vector<Edge> edges;
    // Carried across frames, so a frame that begins at the level the last one left adds no edge.
    bool last = true;
    for (const vchip::UsartFrame &f : log) {
        for (Time t = f.start; t != vchip::kNever; t = f.next_change_after(t)) {
            const bool level = f.level_at(t);
            if (level != last)
                edges.push_back({t, level});
            last = level;
        }
    }
    return edges;
}

std::string text_of(const std::vector<vchip::UsartFrame> &log) {
    std::string text;
    for (const vchip::UsartFrame &f : log)
        text += static_cast<char>(f.data & 0xFF);
    return text;
}

}  // namespace uart_wire
