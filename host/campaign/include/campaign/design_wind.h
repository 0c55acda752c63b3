// The heel guard's design wind in a world: the strongest true wind the guard is made for. Held,
// the boat trimmed by the sail law heels to the guard's limit in it, from the worst wind angle;
// struck, a wind that strikes at once does no more work on the boat, trimmed up to the limit and
// let go past it, than the righting moment takes back before the knock-down. Below both, a world
// campaign holds the boat to never capsizing.
#ifndef CAMPAIGN_DESIGN_WIND_H
#define CAMPAIGN_DESIGN_WIND_H

#include "world/params.h"

namespace campaign {

// The heel at which the guard lets go, degrees: the firmware releases while the average of the
// Z words is below kReleaseBelow, and the accelerometer as the firmware sets it reads 1 g as
// 8192, so the limit is acos(4112 / 8192), 59.9 degrees.
double heel_limit_deg();

struct DesignWind {
    double mps = 0;         // the design wind: the lesser of the two below
    double held_mps = 0;    // held: the trimmed boat heels to the limit and no further
    double struck_mps = 0;  // struck: a wind at once, its work taken back before the knock-down
    double awa_deg = 0;     // the apparent wind angle it is worst from
    double heel_deg = 0;    // the heel it holds the boat at: the guard's limit, or the knock-down
    double servo_deg = 0;   // the servo's position the law gives there
};

// For the boat `p`: the heel is the guard's limit or, where the boat is knocked down sooner,
// its knock-down angle.
DesignWind design_wind(const world::Params &p);

// The servo's position (0 at its 1 ms end) for a duty of `duty` per cent of its period.
double servo_deg_of_duty(int duty);

}  // namespace campaign

#endif
