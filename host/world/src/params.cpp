/*
 * Holds the table of tunable settings with their permitted ranges and decides whether a whole set
 * can be simulated. params_problem walks the table first, then checks rules that tie several
 * settings together, and last asks the vane and the roll how fast they would swing in the
 * strongest wind. sub_steps turns such a frequency into a number of integration steps; the
 * constructors of Vane and Roll cap that number, so a set too fast for the cap has to be refused
 * here. Lookups by key or by position read the same constant table.
 */
#include "world/params.h"

#include <cmath>
#include <cstdio>

#include "world/heel.h"
#include "world/vane.h"

namespace world {

namespace {
// A row gives the key, the unit, the smallest and largest value, both allowed, the member it
// stands for and a note on the figure. The member pointer lets one loop check every row, so a new
// field is range-checked only once it has a row. Several lower limits also keep divisors off zero
// elsewhere: the vane's wavelength, the motor's and the turbulence's time constants.
constexpr ParamInfo kTable[] = {
    {"sail_area_m2", "m^2", 0.05, 1.0, &Params::sail_area_m2,
     "about 0.6 m^2 for the class's A rig, main and jib (estimate from the rig's dimensions)"},
    {"ce_height_m", "m", 0.1, 2.0, &Params::ce_height_m,
     "centre of effort above the centre of lateral resistance: 40 % of the 1.6 m luff above the "
     "boom (estimate), the boom about 0.1 m above the waterline, the fin's mid-depth about 0.2 m "
     "below it"},
    {"boom_min_deg", "deg", 0.0, 45.0, &Params::boom_min_deg,
     "the boom off the centreline with the sheet hard in (estimate)"},
    {"boom_max_deg", "deg", 30.0, 100.0, &Params::boom_max_deg,
     "the boom off the centreline with the sheet paid right out: square to the hull, where the "
     "shrouds stop it (estimate)"},
    {"displacement_kg", "kg", 1.0, 20.0, &Params::displacement_kg,
     "the class's minimum displacement, 4.0 kg"},
    {"ballast_kg", "kg", 0.1, 15.0, &Params::ballast_kg, "the class's maximum ballast, 2.5 kg"},
    {"bulb_depth_m", "m", 0.05, 1.0, &Params::bulb_depth_m,
     "the bulb's centre below the centre of buoyancy: about 0.4 m of the 420-430 mm draft"},
    {"roll_damping_ratio", "1", 0.01, 1.0, &Params::roll_damping_ratio,
     "a light damping, as a boat this size rolls (estimate)"},
    {"knockdown_deg", "deg", 45.0, 180.0, &Params::knockdown_deg,
     "heel at which the mast lies in the water: the knock-down of a deep-bulb boat"},
    {"accel_height_m", "m", 0.0, 0.5, &Params::accel_height_m,
     "the accelerometer above the roll axis, on the deck (estimate)"},
    {"turn_rate_dps", "deg/s", 1.0, 720.0, &Params::turn_rate_dps,
     "the turntable's rate at 100 % duty, a turn in 4 s (estimate: no figure is published)"},
    {"motor_tau_s", "s", 0.001, 1.0, &Params::motor_tau_s,
     "the turntable motor's own time constant, as small geared DC motors have (estimate)"},
    {"turn_tau_s", "s", 0.01, 10.0, &Params::turn_tau_s,
     "the time constant the hull's yaw inertia adds on the turntable (estimate)"},
    {"vane_wavelength_m", "m", 0.1, 20.0, &Params::vane_wavelength_m,
     "the vane's undamped natural wavelength: wind run per period of its swing (estimate for a "
     "light model vane; meteorological vanes have 1 to 5 m)"},
    {"vane_damping_ratio", "1", 0.05, 2.0, &Params::vane_damping_ratio,
     "a vane overshoots a little and settles: 0.6 overshoots by about 10 % (estimate)"},
    {"vane_index_awa_deg", "deg", -180.0, 180.0, &Params::vane_index_awa_deg,
     "the apparent wind at which the vane stands on its index: from dead astern, so that the sail "
     "law trims as a sailor would"},
    {"hand_turn_start_s", "s", 0.0, 10.0, &Params::hand_turn_start_s,
     "when a hand starts turning the vane, the short way, to a little past its index, as on a "
     "bench: the firmware waits for the index before it does anything"},
    {"hand_turn_s", "s", 0.05, 10.0, &Params::hand_turn_s,
     "how long the hand takes, from rest to rest; then the wind takes the vane back"},
    {"turbulence_intensity", "1", 0.0, 0.5, &Params::turbulence_intensity,
     "standard deviation of the wind speed over its mean; 0.1 to 0.2 over open water (estimate)"},
    {"turbulence_dir_deg", "deg", 0.0, 45.0, &Params::turbulence_dir_deg,
     "standard deviation of the wind's direction (estimate)"},
    {"turbulence_tau_s", "s", 0.05, 60.0, &Params::turbulence_tau_s,
     "how long the turbulence remembers itself: its correlation time (estimate)"},
    {"live_gust_factor", "1", 1.0, 3.0, &Params::live_gust_factor,
     "the live view's gust button: the wind the curve then blows, times this at the gust's "
     "height; gusts over open water commonly reach 1.3 to 1.5 times the mean (a rule of thumb)"},
    {"live_gust_rise_s", "s", 0.05, 60.0, &Params::live_gust_rise_s,
     "the button's gust rises over this time, in a half-cosine (estimate)"},
    {"live_gust_hold_s", "s", 0.0, 60.0, &Params::live_gust_hold_s,
     "the button's gust holds at its height this long (estimate)"},
    {"live_gust_fall_s", "s", 0.05, 60.0, &Params::live_gust_fall_s,
     "the button's gust falls back over this time, in a half-cosine (estimate)"},
};
// Follows from the table, so adding or removing a row needs no change here.
constexpr int kCount = static_cast<int>(sizeof kTable / sizeof kTable[0]);

std::string range_text(const ParamInfo &info) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: expected a number from %g to %g %s", info.key, info.min,
                  info.max, info.unit);
    return text;
}
}  // namespace

// Splits a world step so that no sub-step covers more than kOscillatorStep radians of a swing at w
// rad/s: a quotient of 2.3 gives 3 sub-steps, and a calm gives 1. Anything above the cap returns
// kMostSubSteps + 1, which params_problem recognises as too fast. The comparison is made on the
// double, before the cast, because a huge value would not fit an int.
int sub_steps(double w) {
    const double n = std::ceil(w * kStep / kOscillatorStep);
    return n <= 1 ? 1 : n > kMostSubSteps ? kMostSubSteps + 1 : static_cast<int>(n);
}

const ParamInfo *param_table(int &count) {
    count = kCount;
    return kTable;
}

// A linear search for an exact match; nullptr means the key is unknown. The pointer leads into the
// constant table, so the caller neither frees it nor has to copy the row.
const ParamInfo *find_param(const std::string &key) {
    for (const ParamInfo &info : kTable)
        if (key == info.key)
            return &info;
    return nullptr;
}

// Returns the first problem found, or nullopt when the set can be stepped. The order matters: the
// later checks divide by the wavelength and by the roll's inertia, which the range checks have by
// then kept above zero.
std::optional<std::string> params_problem(const Params &p, double max_wind_mps) {
    for (const ParamInfo &info : kTable) {
        const double v = p.*info.field;
        // Written as a negated "inside" test so that a NaN, which fails both comparisons, is
        // refused too.
        if (!(v >= info.min && v <= info.max))
            return range_text(info);
    }
    // Roll gives the rest of the hull whatever the ballast and the rig leave of the displacement
    // and stops at zero, so a larger ballast would swing more mass than the boat has.
    if (p.ballast_kg + kRigMassKg > p.displacement_kg)
        return std::string("ballast_kg: expected at most displacement_kg less the rig's ") +
               std::to_string(kRigMassKg) + " kg";
    // The two ranges overlap between 30 and 45 degrees, so 40 for the minimum and 35 for the
    // maximum would each pass alone.
    if (p.boom_min_deg >= p.boom_max_deg)
        return std::string("boom_min_deg: expected below boom_max_deg");
    if (!(max_wind_mps >= 0 && max_wind_mps <= kMaxWindMps))
        return std::string("wind: expected at most 40 m/s, curves, gusts and turbulence together");
    // The vane swings fastest in the strongest wind; the roll is stiffened by the wind's moment.
    const double vane_w = Vane::natural_frequency(max_wind_mps, p.vane_wavelength_m);
    if (sub_steps(vane_w) > kMostSubSteps) {
        char text[200];
        // The limit shown is the condition solved for the wavelength: 2 pi V / wavelength * kStep
        // / kOscillatorStep may be at most kMostSubSteps.
        std::snprintf(text, sizeof text,
                      "vane_wavelength_m: expected at least %.3g m for winds up to %.3g m/s, "
                      "so that the vane's swing is stepped stably",
                      2 * M_PI * max_wind_mps * kStep / (kOscillatorStep * kMostSubSteps),
                      max_wind_mps);
        return std::string(text);
    }
    // The temporary Roll only supplies inertia, righting moment and sail figures; the frequency is
    // worked out for max_wind_mps, whatever sub-steps that Roll chose for itself.
    if (sub_steps(Roll(p).fastest_frequency(max_wind_mps)) > kMostSubSteps)
        return std::string(
            "ballast_kg: expected a roll slow enough for its inertia to be stepped stably");
    return std::nullopt;
}

}  // namespace world
