// The wind vane: a rotor on the hull that the air turns into the apparent wind. Its restoring
// moment and its aerodynamic damping both grow with the wind, so that it swings with a natural
// frequency proportional to the wind speed (2 pi V / wavelength, the wavelength being the wind run
// per period) at a damping ratio of its own: a shift of the wind makes it swing, overshoot a
// little and settle. Its bearing adds a little friction against the hull, which is what stops it
// in a calm. A hand may hold it for a while: then it turns as the hand turns it.
#ifndef WORLD_VANE_H
#define WORLD_VANE_H

#include "world/params.h"

namespace world {

class Vane {
  public:
    // The bearing's friction lets a vane spun in a calm run down over this time (estimate).
    static constexpr double kBearingTauS = 2.0;

    // The vane at rest, pointing into a wind from `awa_deg` off the bow, in winds that never blow
    // harder than `strongest_mps` (which sets its sub-steps).
    Vane(const Params &p, double awa_deg, double strongest_mps);
    static double natural_frequency(double wind_mps, double wavelength_m);  // rad/s
    void follow_up_to(double strongest_mps);  // more sub-steps if a stronger wind needs them

    // One step: the true wind from `wind_from_deg` at `wind_mps`, the hull turning at `rate_dps`
    // (the bearing drags the vane along).
    void step(double wind_from_deg, double wind_mps, double rate_dps);
    // The hand sets the vane's angle on the hull and its rate there for this step.
    void hold(double on_hull_deg, double on_hull_dps, double heading_deg, double rate_dps);

    // Where the vane points on the hull, degrees clockwise from the bow, unwrapped: the apparent
    // wind angle it stands at.
    double on_hull_deg(double heading_deg) const { return absolute_deg_ - heading_deg; }
    double absolute_deg() const { return absolute_deg_; }
    double rate_dps() const { return rate_dps_; }  // over the ground
    // Kinetic and potential energy over the vane's inertia, deg^2/s^2, about the wind's line.
    double energy(double wind_from_deg, double wind_mps) const;

  private:
    double wavelength_m_, damping_ratio_;
    int sub_steps_;
    double absolute_deg_;
    double rate_dps_ = 0;
};

// Into (-180, 180].
double wrap_deg(double deg);

}  // namespace world

#endif
