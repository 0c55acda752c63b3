// The sail: the servo's arm sets the sheet's length, the boom swings free to leeward up to what
// the sheet allows (a sheet holds in tension only, never in push), and the angle of attack between
// the apparent wind and the boom gives lift and drag by the soft sail's coefficient table. The
// boom is light (tens of grams on a 1 m boat), so it is taken to stand where wind and sheet put it
// at each step, with no swing of its own. A heeled rig sees only the share of the cross wind that
// blows square to its mast (cos of the heel), so the force, and the heeling moment, fall off as it
// lies down.
#ifndef WORLD_SAIL_H
#define WORLD_SAIL_H

#include "world/params.h"

namespace world {

struct SailForces {
    double sheet_limit_deg = 0;  // how far off the centreline the sheet lets the boom go
    double boom_deg = 0;         // off the centreline aft, positive to starboard
    double aoa_deg = 0;          // 0 to 180
    double lift_coeff = 0, drag_coeff = 0;
    double drive_n = 0;            // along the heading, positive ahead
    double side_n = 0;             // across, positive to starboard
    double heeling_moment_nm = 0;  // about the roll axis, positive heeling to starboard
};

// The soft sail's coefficients every 10 degrees from 0 to 90, as a widely used open-source
// sailboat simulator tabulates them; symmetric about 90 degrees (the lift turning over there).
double lift_coefficient(double aoa_deg);  // signed: negative past 90
double drag_coefficient(double aoa_deg);

class Sail {
  public:
    explicit Sail(const Params &p);
    // The sheet's reach for a servo at `servo_deg` (0 at its 1 ms end, 180 at its 2 ms end): the
    // servo's arm pays out a length in proportion to its travel, and the sheet, led from the
    // boom to a deck block as far behind the gooseneck as it is fastened along the boom, holds the
    // boom where that chord spans its angle.
    double sheet_limit_deg(double servo_deg) const;
    // The forces for a wind from `awa_deg` off the bow at `mps`, the rig heeled to an angle
    // whose cosine is `cos_heel` and its centre of effort moving across at `rig_cross_mps`
    // (positive to starboard, the roll's own motion): a rig rolling away from the wind meets less
    // of it, which damps the roll.
    SailForces forces(double servo_deg, double awa_deg, double mps, double cos_heel,
                      double rig_cross_mps = 0.0);

  private:
    Params p_;
    int leeward_ = -1;  // the side the boom lies on: -1 port, +1 starboard; kept dead downwind
    double servo_deg_ = -1, sheet_limit_deg_ = 0;
};

}  // namespace world

#endif
