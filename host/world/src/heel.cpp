#include "world/heel.h"

#include <algorithm>
#include <cmath>

namespace world {

namespace {
constexpr double kDeg = M_PI / 180.0;
// Largest resultant of the soft sail's lift and drag over the table: at 90 degrees, 1.95.
constexpr double kLargestForceCoeff = 1.95;
}  // namespace

// The bulb at its depth, the rig at its height, the rest of the hull about its own gyration, and
// the water the fin carries with it (a flat plate's added mass, rho pi (c/2)^2 per unit span,
// swung over the fin's span down to the bulb).
Roll::Roll(const Params &p, double strongest_mps)
    : stop_rad_(p.knockdown_deg * kDeg),
      accel_height_m_(p.accel_height_m),
      sail_area_m2_(p.sail_area_m2),
      ce_height_m_(p.ce_height_m) {
    const double rest_kg = std::max(0.0, p.displacement_kg - p.ballast_kg - kRigMassKg);
    const double d = p.bulb_depth_m;
    const double fin = kWaterDensity * M_PI * 0.25 * kFinChordM * kFinChordM * d * d * d / 3.0;
    inertia_ = p.ballast_kg * d * d + kRigMassKg * kRigHeightM * kRigHeightM +
               rest_kg * kHullGyrationM * kHullGyrationM + fin;
    righting_ = p.ballast_kg * kGravity * d;
    damping_ = 2.0 * p.roll_damping_ratio * std::sqrt(inertia_ * righting_);
    sub_steps_ = std::min(sub_steps(fastest_frequency(strongest_mps)), kMostSubSteps);
}

void Roll::follow_up_to(double strongest_mps) {
    sub_steps_ =
        std::max(sub_steps_, std::min(sub_steps(fastest_frequency(strongest_mps)), kMostSubSteps));
}

double Roll::righting_moment(double heel_rad) const {
    return righting_ * std::sin(heel_rad);
}

double Roll::fastest_frequency(double wind_mps) const {
    // The heeling moment's slope against the heel is at most its largest size.
    const double heeling =
        0.5 * kAirDensity * wind_mps * wind_mps * sail_area_m2_ * kLargestForceCoeff * ce_height_m_;
    return std::sqrt((righting_ + heeling) / inertia_);
}

double Roll::heel_deg() const {
    return heel_ / kDeg;
}

// The trapezoidal rule, the righting moment linearised about the sub-step's start and the wind's
// moment held over the world's step; then the stop.
void Roll::step(double heeling_moment_nm, double moment_per_rate) {
    const double before = rate_;
    const double h = kStep / sub_steps_;
    const double c = (damping_ + std::max(0.0, moment_per_rate)) / inertia_;
    // The wind's moment as an affine function of the rate: M0 + k v0 - k v.
    const double wind = heeling_moment_nm + std::max(0.0, moment_per_rate) * before;
    for (int k = 0; k < sub_steps_; ++k) {
        const double stiffness = righting_ * cos_heel_ / inertia_;
        const double a0 = (wind - righting_ * sin_heel_) / inertia_;  // without the damping
        // v1 = v0 + h/2 (a0 + a1), a1 = a0 - stiffness (heel1 - heel0) - c (v1 - v0), and
        // heel1 - heel0 = h/2 (v0 + v1).
        const double v0 = rate_;
        const double keep = 0.5 * h * c + 0.25 * h * h * stiffness;
        rate_ = (v0 * (1.0 - keep) + h * a0) / (1.0 + keep);
        heel_ += 0.5 * h * (v0 + rate_);
        if (std::fabs(heel_) >= stop_rad_) {
            heel_ = std::copysign(stop_rad_, heel_);
            if (rate_ * heel_ > 0)
                rate_ = 0;
        }
        sin_heel_ = std::sin(heel_);
        cos_heel_ = std::cos(heel_);
    }
    lying_ = std::fabs(heel_) >= stop_rad_;
    if (lying_ && armed_)
        ++capsizes_;
    if (lying_)
        armed_ = false;
    else if (std::fabs(heel_) < 0.5 * stop_rad_)
        armed_ = true;
    angular_accel_ = (rate_ - before) / kStep;
}

double Roll::energy() const {
    return 0.5 * inertia_ * rate_ * rate_ + righting_ * (1.0 - cos_heel_);
}

// Gravity seen from the heeled hull, less the sensor's own acceleration on its circle about the
// roll axis: the tangential part across, the centripetal part down the mast.
Specific Roll::accelerometer() const {
    Specific s;
    s.x = sin_heel_ - accel_height_m_ * angular_accel_ / kGravity;
    s.y = 0.0;
    s.z = cos_heel_ - accel_height_m_ * rate_ * rate_ / kGravity;
    return s;
}

}  // namespace world
