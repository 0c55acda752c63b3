#include "world/sail.h"

#include <algorithm>
#include <cmath>

namespace world {

namespace {
constexpr double kDeg = M_PI / 180.0;
// Every 10 degrees of angle of attack, 0 to 90.
constexpr double kLift[10] = {0.00, 0.50, 1.00, 1.10, 0.95, 0.75, 0.60, 0.40, 0.20, 0.00};
constexpr double kDrag[10] = {0.10, 0.10, 0.20, 0.40, 0.80, 1.20, 1.50, 1.70, 1.90, 1.95};

double table(const double (&values)[10], double aoa_deg) {
    const double x = std::clamp(aoa_deg, 0.0, 90.0) / 10.0;
    const int k = std::min(static_cast<int>(x), 8);
    return values[k] + (values[k + 1] - values[k]) * (x - k);
}
}  // namespace

double lift_coefficient(double aoa_deg) {
    const double a = std::clamp(aoa_deg, 0.0, 180.0);
    return a <= 90.0 ? table(kLift, a) : -table(kLift, 180.0 - a);
}

double drag_coefficient(double aoa_deg) {
    const double a = std::clamp(aoa_deg, 0.0, 180.0);
    return table(kDrag, a <= 90.0 ? a : 180.0 - a);
}

Sail::Sail(const Params &p) : p_(p) {}

double Sail::sheet_limit_deg(double servo_deg) const {
    const double travel = std::clamp(servo_deg / 180.0, 0.0, 1.0);
    const double paid_out = p_.sheet_out_at_short_pulse ? 1.0 - travel : travel;
    const double in = std::sin(0.5 * p_.boom_min_deg * kDeg);
    const double out = std::sin(0.5 * p_.boom_max_deg * kDeg);
    return 2.0 * std::asin(in + paid_out * (out - in)) / kDeg;
}

SailForces Sail::forces(double servo_deg, double awa_deg, double mps, double cos_heel,
                        double rig_cross_mps) {
    SailForces f;
    if (servo_deg != servo_deg_) {  // the servo stands still between its moves
        servo_deg_ = servo_deg;
        sheet_limit_deg_ = sheet_limit_deg(servo_deg);
    }
    f.sheet_limit_deg = sheet_limit_deg_;
    // The wind in the plane square to the mast, as the moving rig meets it: where it comes from,
    // m/s ahead and to starboard.
    const double a = awa_deg * kDeg;
    const double along = mps * std::cos(a), across = mps * std::sin(a) * cos_heel + rig_cross_mps;
    const double speed = std::hypot(along, across);
    const double off_bow = std::atan2(std::fabs(across), along) / kDeg;  // 0 to 180
    if (across > 0)
        leeward_ = -1;  // wind from starboard: the boom goes to port
    else if (across < 0)
        leeward_ = 1;
    const double boom = std::min(off_bow, f.sheet_limit_deg);
    f.boom_deg = leeward_ * boom;
    f.aoa_deg = off_bow - boom;
    f.lift_coeff = lift_coefficient(f.aoa_deg);
    f.drag_coeff = drag_coefficient(f.aoa_deg);
    // Drag along the wind, lift square to it towards the boom's side, ahead of the wind.
    const double q_area = 0.5 * kAirDensity * speed * speed * p_.sail_area_m2;
    const double c = speed > 0 ? along / speed : 1.0,
                 s = speed > 0 ? std::fabs(across) / speed : 0.0;
    const double windward = -leeward_;  // the side the wind comes from
    const double downwind[2] = {-c, -windward * s};
    const double lift_dir[2] = {s, -windward * c};
    f.drive_n = q_area * (f.drag_coeff * downwind[0] + f.lift_coeff * lift_dir[0]);
    f.side_n = q_area * (f.drag_coeff * downwind[1] + f.lift_coeff * lift_dir[1]);
    f.heeling_moment_nm = f.side_n * p_.ce_height_m;
    return f;
}

}  // namespace world
