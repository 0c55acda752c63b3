// The serial log: one line per byte on the link, either way, with its time, e.g.
//   0.123456789 boat->peer 0x62 'b'
//   2.000000000 peer->boat 0x32 '2'
// A byte whose stop bit read low is marked "framing-error".
#ifndef BOATSIM_SERIAL_LOG_H
#define BOATSIM_SERIAL_LOG_H

#include <cstdint>
#include <string>

#include "vchip/time.h"

namespace boatsim {

enum class Direction { BoatToPeer, PeerToBoat };

std::string serial_log_line(vchip::Time t, Direction direction, uint8_t byte, bool framing_error);

}  // namespace boatsim

#endif
