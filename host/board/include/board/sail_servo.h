// The sail servo on PB8: a hobby servo that times each pulse it receives and moves to the
// position the pulse commands, 1.0 ms at one end of its 180-degree travel and 2.0 ms at the other.
#ifndef BOARD_SAIL_SERVO_H
#define BOARD_SAIL_SERVO_H

#include <cstdint>

#include "vchip/chip.h"

namespace board {

class SailServo {
  public:
    static constexpr int kPin = 8;  // on port B
    static constexpr double kTravelDeg = 180.0;
    // Pulses further apart than this belong to no train a servo would follow. A hobby servo
    // still answers each pulse of a slow train (the boat's clock without its crystal gives one
    // every 188 ms); it only holds less firmly between them.
    static constexpr vchip::Time kLongestFrame = 500 * vchip::kMs;

    explicit SailServo(vchip::Chip &chip);
    SailServo(const SailServo &) = delete;
    SailServo &operator=(const SailServo &) = delete;

    // The last pulse's high time and period (rising edge to rising edge), 0 while the line has
    // not pulsed or has stayed at one level for longer than a period.
    vchip::Time pulse() const;
    vchip::Time period() const;
    // Degrees from the 1.0 ms end; a servo keeps its place when the pulses stop.
    double position_deg() const { return position_deg_; }
    uint64_t pulses() const { return pulses_; }
    static double position_for(vchip::Time pulse);

  private:
    void edge(bool level);
    bool signal_lost() const;

    vchip::Chip &chip_;
    vchip::Time last_rise_ = vchip::kNever, last_edge_ = vchip::kNever;
    vchip::Time pulse_ = 0, period_ = 0;
    double position_deg_ = 0.0;
    uint64_t pulses_ = 0;
};

}  // namespace board

#endif
