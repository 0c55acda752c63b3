// The serial log: one line per byte on the link, either way, with its time, e.g.
//   0.123456789 boat->peer 0x62 'b'
//   2.000000000 peer->boat 0x32 '2'
// A byte whose stop bit read low is marked "framing-error"; what the peer spoilt on purpose says
// how: "noise" for a glitch in a data bit, "break N" for the line held low N characters.
#ifndef BOATSIM_SERIAL_LOG_H
#define BOATSIM_SERIAL_LOG_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "board/serial_peer.h"
#include "vchip/scheduler.h"
#include "vchip/time.h"

namespace boatsim {

enum class Direction { BoatToPeer, PeerToBoat };

std::string serial_log_line(vchip::Time t, Direction direction, uint8_t byte, bool framing_error,
                            board::LineFault fault = board::LineFault::None,
                            uint32_t break_chars = 0);

// Both directions of the link in one stream, each byte at the leading edge of its start bit, as a
// logic analyser shows it. A byte is given out once it is complete and no earlier one can still
// appear, so only the few bytes on the line at a time are held, however long the run.
class LinkMerge {
  public:
    struct Logged {
        board::PeerByte b;
        Direction direction;
    };
    using Sink = std::function<void(const Logged &)>;

    LinkMerge(vchip::Scheduler &scheduler, board::SerialPeer &peer, Sink sink);
    LinkMerge(const LinkMerge &) = delete;
    LinkMerge &operator=(const LinkMerge &) = delete;

    // The run ends now: gives out what is held. Bytes the peer had queued but not yet finished
    // sending are left out, as is a character still coming in.
    void finish();

  private:
    bool received_first() const;
    void release();
    void give(std::deque<board::PeerByte> &from, Direction direction);

    vchip::Scheduler &scheduler_;
    board::SerialPeer &peer_;
    Sink sink_;
    std::deque<board::PeerByte> received_;  // made out, waiting for an earlier sent byte
    std::deque<board::PeerByte> sent_;      // queued by the peer, in start order
    vchip::Event recheck_;
};

}  // namespace boatsim

#endif
