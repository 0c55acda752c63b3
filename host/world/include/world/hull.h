// The hull on its turntable: the motor stage's duty and direction drive the turntable's motor,
// whose speed lags its drive by the motor's own time constant; the hull's yaw inertia lags the
// turn rate behind the motor by a second time constant. Both lags are linear, so a held command's
// step is solved exactly. The heading is unwrapped: turns add up.
// The direction line high turns the hull clockwise seen from above (to starboard).
#ifndef WORLD_HULL_H
#define WORLD_HULL_H

#include "world/params.h"

namespace world {

class Hull {
  public:
    explicit Hull(const Params &p);
    // One step under a duty (0 to 1, the share of time the speed input is high) and a direction.
    void step(double duty, bool clockwise);
    double heading_deg() const { return heading_deg_; }
    double rate_dps() const { return rate_dps_; }
    double motor_drive() const { return drive_; }  // -1 to 1: the motor's speed over its top
    // The rate a held command settles at.
    static double steady_rate_dps(const Params &p, double duty, bool clockwise);

  private:
    double top_dps_, motor_tau_, turn_tau_;
    double motor_keep_, turn_keep_;  // the share of each lag's state kept over a step
    double drive_ = 0, rate_dps_ = 0, heading_deg_ = 0;
};

}  // namespace world

#endif
