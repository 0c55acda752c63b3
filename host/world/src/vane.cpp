#include "world/vane.h"

#include <algorithm>
#include <cmath>

namespace world {

double wrap_deg(double deg) {
    double r = std::fmod(deg, 360.0);
    if (r <= -180.0)
        r += 360.0;
    else if (r > 180.0)
        r -= 360.0;
    return r;
}

Vane::Vane(const Params &p, double awa_deg, double strongest_mps)
    : wavelength_m_(p.vane_wavelength_m),
      damping_ratio_(p.vane_damping_ratio),
      sub_steps_(
          std::min(sub_steps(natural_frequency(strongest_mps, wavelength_m_)), kMostSubSteps)),
      absolute_deg_(awa_deg) {}

void Vane::follow_up_to(double strongest_mps) {
    sub_steps_ = std::max(
        sub_steps_,
        std::min(sub_steps(natural_frequency(strongest_mps, wavelength_m_)), kMostSubSteps));
}

double Vane::natural_frequency(double wind_mps, double wavelength_m) {
    return 2.0 * M_PI * wind_mps / wavelength_m;
}

// The trapezoidal rule on the error from the wind's line, the wind held over the step:
// e' = v, v' = -w^2 e - c v + f, solved for the step's end in closed form.
void Vane::step(double wind_from_deg, double wind_mps, double rate_dps) {
    const double h = kStep / sub_steps_;
    const double w = natural_frequency(wind_mps, wavelength_m_);
    const double c = 2.0 * damping_ratio_ * w + 1.0 / kBearingTauS;
    const double f = rate_dps / kBearingTauS;  // the bearing drags it along with the hull
    const double keep = 0.5 * h * c + 0.25 * h * h * w * w;
    for (int k = 0; k < sub_steps_; ++k) {
        const double error = wrap_deg(absolute_deg_ - wind_from_deg);
        const double v0 = rate_dps_;
        rate_dps_ = (v0 * (1.0 - keep) - h * w * w * error + h * f) / (1.0 + keep);
        absolute_deg_ += 0.5 * h * (v0 + rate_dps_);
    }
}

void Vane::hold(double on_hull_deg, double on_hull_dps, double heading_deg, double rate_dps) {
    absolute_deg_ = on_hull_deg + heading_deg;
    rate_dps_ = on_hull_dps + rate_dps;
}

double Vane::energy(double wind_from_deg, double wind_mps) const {
    const double w = natural_frequency(wind_mps, wavelength_m_);
    const double error = wrap_deg(absolute_deg_ - wind_from_deg);
    return 0.5 * rate_dps_ * rate_dps_ + 0.5 * w * w * error * error;
}

}  // namespace world
