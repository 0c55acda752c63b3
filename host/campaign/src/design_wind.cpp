#include "campaign/design_wind.h"

#include <algorithm>
#include <cmath>

#include "control_law.h"
#include "world/heel.h"
#include "world/sail.h"
#include "world/vane.h"

namespace campaign {

namespace {
namespace control_law = boatsim::control_law;
constexpr double kDeg = M_PI / 180.0;
// The Z word at 1 g: full resolution, left-justified, as the firmware sets DATA_FORMAT.
constexpr double kZWordPerG = 8192.0;
// The servo's period: TIM4's 65536 ticks at 72 MHz / 23, as the pins show it.
constexpr double kServoPeriodMs = 65536.0 * 23.0 / 72e3;
// The servo's travel over its 1 ms to 2 ms pulses.
constexpr double kServoTravelDeg = 180.0;
// The heeling moment grows with the square of the wind: it is taken at this wind and scaled.
constexpr double kProbeMps = 10.0;
}  // namespace

double heel_limit_deg() {
    return std::acos(control_law::kReleaseBelow / kZWordPerG) / kDeg;
}

double servo_deg_of_duty(int duty) {
    const double pulse_ms = duty / 100.0 * kServoPeriodMs;
    return std::clamp((pulse_ms - 1.0) * kServoTravelDeg, 0.0, kServoTravelDeg);
}

namespace {
// The heeling moment per m^2/s^2 of wind on the boat heeled to `heel_deg`, the sail trimmed by
// the law for each apparent wind angle, at the worst angle: `awa_deg` and `servo_deg` say which.
// The firmware's servo position for a wind from `awa_deg` off the bow: it reads the vane's angle
// from its index folded to 0 to 180, to the quarter degree of its count, and trims by the law.
double trimmed_servo_deg(const world::Params &p, double awa_deg) {
    const double vane = world::wrap_deg(awa_deg - p.vane_index_awa_deg);
    const long count = std::lround(std::fabs(vane) * control_law::kCountsPerTurn / 360.0);
    return servo_deg_of_duty(
        control_law::duty_of_sail(control_law::sail_of_wind(control_law::wind_of_count(count))));
}

// How the sail may stand: trimmed by the law for the wind it blows from, at any of the law's
// trims (a swinging vane shows the firmware other winds for a while), or let go.
enum class Sheet { Law, AnyTrim, Released };

// The heeling moment per m^2/s^2 of wind on the boat heeled to `heel_deg`, at the worst apparent
// wind angle and sheet, which `awa_deg` and `servo_deg` say. Every angle a degree apart from
// ahead to astern: the two tacks are alike.
double worst_moment(const world::Params &p, double heel_deg, Sheet sheet, double &awa_deg,
                    double &servo_deg) {
    double most = 0;
    const int lo = sheet == Sheet::AnyTrim ? control_law::kDutyAtSail0 : 0;
    const int hi = sheet == Sheet::AnyTrim ? control_law::kDutyAtSail90 : 0;
    for (int awa = 1; awa <= 180; ++awa) {
        for (int duty = lo; duty <= hi; ++duty) {
            const double servo = sheet == Sheet::Law ? trimmed_servo_deg(p, awa)
                                 : sheet == Sheet::Released
                                     ? servo_deg_of_duty(control_law::kDutyAtSail0)
                                     : servo_deg_of_duty(duty);
            world::Sail sail(p);
            const double moment =
                std::fabs(sail.forces(servo, awa, kProbeMps, std::cos(heel_deg * kDeg))
                              .heeling_moment_nm) /
                (kProbeMps * kProbeMps);
            if (moment > most) {
                most = moment;
                awa_deg = awa;
                servo_deg = servo;
            }
        }
    }
    return most;
}
}  // namespace

DesignWind design_wind(const world::Params &p) {
    DesignWind worst;
    const double limit = heel_limit_deg();
    worst.heel_deg = std::min(limit, p.knockdown_deg);
    const world::Roll roll(p);
    // Held: the trimmed boat heels to the limit and no further.
    const double most = worst_moment(p, worst.heel_deg, Sheet::Law, worst.awa_deg, worst.servo_deg);
    worst.held_mps = most > 0 ? std::sqrt(roll.righting_moment(worst.heel_deg * kDeg) / most)
                              : world::kMaxWindMps;
    // Struck: a wind that arrives at once works on the boat all the way over, at whatever trim
    // the law may give up to the limit and let go past it, and the righting moment must take
    // that work back before the knock-down: at most the wind whose work, from the worst angle
    // and sheet at every heel, is the righting moment's from upright to the knock-down.
    const double knocked = std::min(p.knockdown_deg, 180.0);
    double work = 0;  // per m^2/s^2 of wind, over heels two degrees apart
    for (double from = 0; from < knocked; from += 2) {
        const double to = std::min(knocked, from + 2), mid = 0.5 * (from + to);
        double awa = 0, servo = 0;
        const Sheet sheet = mid > worst.heel_deg ? Sheet::Released : Sheet::AnyTrim;
        work += worst_moment(p, mid, sheet, awa, servo) * (to - from) * kDeg;
    }
    const double stored = roll.righting() * (1.0 - std::cos(knocked * kDeg));
    worst.struck_mps = work > 0 ? std::sqrt(stored / work) : world::kMaxWindMps;
    worst.mps = std::min(worst.held_mps, worst.struck_mps);
    return worst;
}

}  // namespace campaign
