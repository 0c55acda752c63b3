// The hull's roll: I phi'' = M_heel - RM(phi) - c phi'. The righting moment comes from the GZ
// curve of a boat whose stability is its deep bulb, GZ(phi) = (ballast / displacement) d sin(phi),
// so RM(phi) = ballast g d sin(phi): the angle of vanishing stability is 180 degrees and the boat
// cannot turn over. What it can do is be knocked down: heeled until its mast lies in the water
// (knockdown_deg). There the water stops it (the heel rests at that angle, any roll away from
// upright is taken out), the run counts a capsize, and the boat lies there until the righting
// moment outweighs the wind's and brings it back up; a new capsize counts once it has come back
// below half that angle. Heel is positive to starboard.
//
// Also the accelerometer's view: fixed to the hull above the roll axis, it measures gravity and
// the roll's own accelerations, in g, on the hull's axes.
#ifndef WORLD_HEEL_H
#define WORLD_HEEL_H

#include <cstdint>

#include "world/params.h"

namespace world {

// The rig (mast, boom, sails, fittings) of the A rig: its mass and its centre of mass above the
// roll axis (estimates). The rig's weight aloft and the narrow hull's form stability are taken to
// cancel in the GZ curve.
constexpr double kRigMassKg = 0.35, kRigHeightM = 0.75;
// The hull's own radius of gyration in roll, for its 0.2 m beam (estimate).
constexpr double kHullGyrationM = 0.08;
// The fin's chord (estimate) and the pond's water: fresh, 1000 kg/m^3.
constexpr double kFinChordM = 0.08, kWaterDensity = 1000.0;

// The accelerometer's three axes, in g: X across (sin(heel) at rest), Y along the hull, Z up the
// mast.
struct Specific {
    double x = 0, y = 0, z = 1;
};

class Roll {
  public:
    // In winds that never blow harder than `strongest_mps` (which sets its sub-steps).
    explicit Roll(const Params &p, double strongest_mps = 0);
    double inertia() const { return inertia_; }     // kg m^2, water added
    double righting() const { return righting_; }   // N m at 90 degrees
    double damping() const { return damping_; }     // N m s / rad
    double righting_moment(double heel_rad) const;  // N m, against the heel
    // The fastest the roll can swing with the wind's moment stiffening it, rad/s.
    double fastest_frequency(double wind_mps) const;
    void follow_up_to(double strongest_mps);  // more sub-steps if a stronger wind needs them

    // One step under the wind's moment as it stands at the step's start, which falls by
    // `moment_per_rate` N m for each rad/s the roll gains over the step (the rig's own damping,
    // taken at the step's end with the rest).
    void step(double heeling_moment_nm, double moment_per_rate = 0.0);
    double heel_deg() const;
    double heel_rad() const { return heel_; }
    double cos_heel() const { return cos_heel_; }
    double rate() const { return rate_; }  // rad/s
    bool knocked_down() const { return lying_; }
    uint64_t capsizes() const { return capsizes_; }
    double energy() const;  // J: the roll's kinetic and the righting moment's potential
    Specific accelerometer() const;

  private:
    double inertia_, righting_, damping_, stop_rad_, accel_height_m_;
    double sail_area_m2_, ce_height_m_;
    int sub_steps_ = 1;
    double heel_ = 0, rate_ = 0, angular_accel_ = 0;
    double sin_heel_ = 0, cos_heel_ = 1;
    bool lying_ = false, armed_ = true;
    uint64_t capsizes_ = 0;
};

}  // namespace world

#endif
