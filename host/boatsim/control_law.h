// The boat's control law as seen from outside the chip: what the campaign's checker holds the
// firmware to and what the live view shows of it. These figures are written here again on
// purpose, instead of being taken from the firmware's sources: a checker that read the firmware's
// own constants would agree with whatever the firmware gets wrong (a planted fault in the sail
// law would go unseen), and the host's tools stay free of the firmware's headers.
#ifndef BOATSIM_CONTROL_LAW_H
#define BOATSIM_CONTROL_LAW_H

#include <cstdint>

namespace boatsim::control_law {

// The vane: the encoder counts 1440 a turn, and TIM2's counter has as many states (0 to 1439),
// so that whole turns leave the count unchanged; the wind's angle off the bow, 0 to 180 degrees.
constexpr uint32_t kCountsPerTurn = 1440;
constexpr int wind_of_count(long count) {
    const int angle = static_cast<int>(static_cast<uint32_t>(count) * 360u / kCountsPerTurn);
    return angle > 180 ? 360 - angle : angle;
}

// The sail: let out from 0 at a wind of 45 degrees and less, to 90 at 180.
constexpr int sail_of_wind(int wind) {
    return wind > 44 ? (2 * wind - 90) / 3 : 0;
}

// The servo: a pulse of 5 % of the period at sail 0, 10 % at 90 degrees, in whole per cent.
constexpr int kDutyAtSail0 = 5, kDutyAtSail90 = 10;
constexpr int duty_of_sail(int sail) {
    return (sail * (kDutyAtSail90 - kDutyAtSail0) + 90 * kDutyAtSail0) / 90;
}
// The sail's angle a duty (in per cent) stands for, the law backwards.
constexpr double sail_of_duty(double duty) {
    return (duty - kDutyAtSail0) * 90.0 / (kDutyAtSail90 - kDutyAtSail0);
}

// The heel limit of 60 degrees: the sail is let go (sail 0) while the average of the last Z words
// of the accelerometer is below this.
constexpr uint32_t kReleaseBelow = 7712 - 60 * 60;  // 4112

}  // namespace boatsim::control_law

#endif
