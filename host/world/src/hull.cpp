#include "world/hull.h"

#include <algorithm>
#include <cmath>

namespace world {

// Two lags of equal time constants have a solution of another form; one a hair longer gives the
// same motion to far better than the figures behind them.
Hull::Hull(const Params &p)
    : top_dps_(p.turn_rate_dps),
      motor_tau_(p.motor_tau_s),
      turn_tau_(std::fabs(p.turn_tau_s - p.motor_tau_s) < 1e-4 * p.motor_tau_s
                    ? p.motor_tau_s * (1 + 1e-4)
                    : p.turn_tau_s),
      motor_keep_(std::exp(-kStep / motor_tau_)),
      turn_keep_(std::exp(-kStep / turn_tau_)) {}

double Hull::steady_rate_dps(const Params &p, double duty, bool clockwise) {
    return (clockwise ? 1.0 : -1.0) * std::clamp(duty, 0.0, 1.0) * p.turn_rate_dps;
}

// The two lags in series solved exactly over the step for the command held through it:
// drive d' = (u - d) / a, rate r' = (K d - r) / b, heading' = r.
void Hull::step(double duty, bool clockwise) {
    const double command = (clockwise ? 1.0 : -1.0) * std::clamp(duty, 0.0, 1.0);
    const double a = motor_tau_, b = turn_tau_;
    const double steady = command * top_dps_;
    const double cross = top_dps_ * (drive_ - command) * a / (a - b);
    const double rest = rate_dps_ - steady - cross;
    heading_deg_ += steady * kStep + cross * a * (1 - motor_keep_) + rest * b * (1 - turn_keep_);
    rate_dps_ = steady + cross * motor_keep_ + rest * turn_keep_;
    drive_ = command + (drive_ - command) * motor_keep_;
}

}  // namespace world
