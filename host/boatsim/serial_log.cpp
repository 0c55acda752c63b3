#include "serial_log.h"

#include <cinttypes>
#include <cstdio>

namespace boatsim {

namespace {
std::string shown(uint8_t byte) {
    switch (byte) {
        case '\r':
            return " '\\r'";
        case '\n':
            return " '\\n'";
        case '\'':
            return " '\\''";
        case '\\':
            return " '\\\\'";
        default:
            break;
    }
    if (byte < 0x20 || byte >= 0x7F)
        return "";
    return std::string(" '") + static_cast<char>(byte) + "'";
}
}  // namespace

std::string serial_log_line(vchip::Time t, Direction direction, uint8_t byte, bool framing_error,
                            board::LineFault fault, uint32_t break_chars) {
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIu64 ".%09" PRIu64 " %s 0x%02X", t / vchip::kS,
                  (t % vchip::kS) / vchip::kNs,
                  direction == Direction::BoatToPeer ? "boat->peer" : "peer->boat", byte);
    std::string text = line + shown(byte) + (framing_error ? " framing-error" : "");
    if (fault == board::LineFault::Noise)
        text += " noise";
    if (break_chars != 0)
        text += " break " + std::to_string(break_chars);
    return text;
}

LinkMerge::LinkMerge(vchip::Scheduler &scheduler, board::SerialPeer &peer, Sink sink)
    : scheduler_(scheduler),
      peer_(peer),
      sink_(std::move(sink)),
      recheck_(scheduler, [this] { release(); }) {
    peer_.on_receive([this](const board::PeerByte &b) {
        received_.push_back(b);
        release();
    });
    peer_.on_send([this](const board::PeerByte &b) {
        sent_.push_back(b);
        release();
    });
}

void LinkMerge::give(std::deque<board::PeerByte> &from, Direction direction) {
    const Logged logged{from.front(), direction};
    from.pop_front();
    sink_(logged);
}

// At the same start, the received byte goes first.
bool LinkMerge::received_first() const {
    return !received_.empty() && (sent_.empty() || received_.front().start <= sent_.front().start);
}

// A received byte is known only at its stop bit, a sent one as soon as it is queued.
void LinkMerge::release() {
    const vchip::Time now = scheduler_.now();
    for (;;) {
        if (received_first()) {
            give(received_, Direction::BoatToPeer);
        } else if (!sent_.empty() && sent_.front().end <= now &&
                   sent_.front().start < peer_.receive_bound()) {
            give(sent_, Direction::PeerToBoat);
        } else {
            break;
        }
    }
    if (sent_.empty())
        return;
    // Look again when the next sent byte is complete or, if a character coming in may have
    // started before it, once that character has been read (a glitch tells no listener).
    const vchip::Time end = sent_.front().end;
    recheck_.schedule_at(end > now ? end : now + board::SerialPeer::bit_edge(0, 10));
}

void LinkMerge::finish() {
    recheck_.cancel();
    const vchip::Time now = scheduler_.now();
    while (!sent_.empty() && sent_.back().end > now)
        sent_.pop_back();
    while (!received_.empty() || !sent_.empty()) {
        if (received_first())
            give(received_, Direction::BoatToPeer);
        else
            give(sent_, Direction::PeerToBoat);
    }
}

}  // namespace boatsim
