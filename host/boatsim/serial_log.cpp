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

std::string serial_log_line(vchip::Time t, Direction direction, uint8_t byte, bool framing_error) {
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIu64 ".%09" PRIu64 " %s 0x%02X", t / vchip::kS,
                  (t % vchip::kS) / vchip::kNs,
                  direction == Direction::BoatToPeer ? "boat->peer" : "peer->boat", byte);
    return line + shown(byte) + (framing_error ? " framing-error" : "");
}

}  // namespace boatsim
