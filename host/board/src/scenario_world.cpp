/*
 * Turns a scenario's "world" JSON value into a WorldSetup, or throws a ScenarioError at the first
 * thing that does not fit. read_world walks the object's keys and hands each value to the reader
 * method for its shape: a curve, a gust or a single setting. The readers pass the JSON path down
 * as they descend, so that an error can name the exact element. Once the keys are read, the wind
 * is built from the result and the settings are checked together against its strongest value.
 */
#include "scenario_world.h"

#include <cmath>

namespace board {

namespace {
using nlohmann::json;

// Shown when a key is not recognised. The list is written by hand, so a key added to read_world or
// to the parameter table must be added here as well.
constexpr const char *kWorldKeys =
    "one of wind_from_deg, wind_mps, gusts, hand_turn, sheet_out_at or a boat setting "
    "(sail_area_m2, ce_height_m, boom_min_deg, boom_max_deg, displacement_kg, ballast_kg, "
    "bulb_depth_m, roll_damping_ratio, knockdown_deg, accel_height_m, turn_rate_dps, "
    "motor_tau_s, turn_tau_s, vane_wavelength_m, vane_damping_ratio, vane_index_awa_deg, "
    "hand_turn_start_s, hand_turn_s, turbulence_intensity, turbulence_dir_deg, "
    "turbulence_tau_s, live_gust_factor, live_gust_rise_s, live_gust_hold_s, live_gust_fall_s)";

class WorldReader {
  public:
    explicit WorldReader(const std::string &source) : source_(source) {}

    // It never returns, so code after a failed check may rely on what was checked, as boat() does
    // when it uses `info`.
    [[noreturn]] void fail(const std::string &where, const std::string &expected) const {
        throw ScenarioError(source_ + ": at " + where + ": expected " + expected);
    }

    // Integers pass as well as fractions. The range is left to the caller, whose `expected` text
    // should already state it.
    double number(const json &v, const std::string &where, const std::string &expected) const {
        if (!v.is_number())
            fail(where, expected);
        const double d = v.get<double>();
        if (!std::isfinite(d))
            fail(where, expected);
        return d;
    }

    // [[time_s, value], ...], times from 0 to 1e6 and never going back, values in [lo, hi].
    std::vector<std::pair<double, double>> curve(const json &v, const std::string &where, double lo,
                                                 double hi, const char *unit) const {
        if (!v.is_array() || v.empty())
            fail(where, "a non-empty array of [time_s, value] pairs");
        const std::string value_expected =
            "a number from " + text(lo) + " to " + text(hi) + " " + unit;
        std::vector<std::pair<double, double>> points;
        for (size_t k = 0; k < v.size(); ++k) {
            const std::string at = where + "/" + std::to_string(k);
            if (!v[k].is_array() || v[k].size() != 2)
                fail(at, "a [time_s, value] pair of numbers");
            const double t = number(v[k][0], at + "/0", "a time in seconds from 0 to 1e6");
            if (!(t >= 0 && t <= kMaxSeconds))
                fail(at + "/0", "a time in seconds from 0 to 1e6");
            // Equal times pass: [[0, 5], [10, 5], [10, 8]] is accepted, while [[10, 5], [9, 8]]
            // under wind_mps fails at /world/wind_mps/1/0.
            if (!points.empty() && t < points.back().first)
                fail(at + "/0", "a time from 0 to 1e6, not before the previous point's");
            const double value = number(v[k][1], at + "/1", value_expected);
            if (!(value >= lo && value <= hi))
                fail(at + "/1", value_expected);
            points.emplace_back(t, value);
        }
        return points;
    }

    world::Gust gust(const json &v, const std::string &where) const {
        const char *expected =
            "a gust: an object of t_s, rise_s, hold_s, fall_s, extra_mps and shift_deg";
        if (!v.is_object())
            fail(where, expected);
        world::Gust g;
        // One row per key ties its name, member and limits together, so the loop below checks and
        // stores them all alike. Rise and fall must last at least 0.01 s, though the hold may be
        // 0, and extra_mps may be negative. A key left out keeps the value world::Gust starts
        // with.
        const struct {
            const char *key;
            double world::Gust::*field;
            double lo, hi;
        } fields[] = {
            {"t_s", &world::Gust::t_s, 0, kMaxSeconds},
            {"rise_s", &world::Gust::rise_s, 0.01, 3600},
            {"hold_s", &world::Gust::hold_s, 0, 3600},
            {"fall_s", &world::Gust::fall_s, 0.01, 3600},
            {"extra_mps", &world::Gust::extra_mps, -world::kMaxWindMps, world::kMaxWindMps},
            {"shift_deg", &world::Gust::shift_deg, -180, 180}};
        for (const auto &[key, value] : v.items()) {
            bool known = false;
            for (const auto &f : fields) {
                if (key != f.key)
                    continue;
                const std::string range = "a number from " + text(f.lo) + " to " + text(f.hi);
                const double d = number(value, where + "/" + key, range);
                if (!(d >= f.lo && d <= f.hi))
                    fail(where + "/" + key, range);
                g.*f.field = d;
                known = true;
            }
            if (!known)
                fail(where + "/" + key, expected);
        }
        return g;
    }

    void boat(WorldSetup &w, const std::string &key, const json &v,
              const std::string &where) const {
        // The two settings that are not numbers are taken first; the rest go through the parameter
        // table.
        if (key == "hand_turn") {
            if (!v.is_boolean())
                fail(where, "true or false");
            w.params.hand_turn = v.get<bool>();
            return;
        }
        if (key == "sheet_out_at") {
            if (!v.is_string() || (v != "short_pulse" && v != "long_pulse"))
                fail(where, "\"short_pulse\" or \"long_pulse\"");
            // Only two strings get this far, so false means "long_pulse".
            w.params.sheet_out_at_short_pulse = v == "short_pulse";
            return;
        }
        const world::ParamInfo *info = world::find_param(key);
        if (info == nullptr)
            fail(where, kWorldKeys);
        const std::string range =
            "a number from " + text(info->min) + " to " + text(info->max) + " " + info->unit;
        const double d = number(v, where, range);
        if (!(d >= info->min && d <= info->max))
            fail(where, range);
        // The table's member pointer picks the field, so a numeric setting needs no branch of its
        // own here.
        w.params.*info->field = d;
    }

  private:
    // %g keeps six significant digits and drops trailing zeros: 3600 gives "3600", 0.01 gives
    // "0.01" and 1e6 gives "1e+06".
    static std::string text(double d) {
        char t[32];
        std::snprintf(t, sizeof t, "%g", d);
        return t;
    }
    // A reference, not a copy: the string must outlive the reader, as read_world's argument does.
    const std::string &source_;
};
}  // namespace

WorldSetup read_world(const json &value, const std::string &source) {
    const WorldReader reader(source);
    if (!value.is_object())
        reader.fail("/world", "an object of the world's keys");
    WorldSetup w;
    for (const auto &[key, v] : value.items()) {
        const std::string where = "/world/" + key;
        if (key == "wind_from_deg") {
            // The limits reach far beyond one turn, so a direction may run on through north, as
            // from 350 to 370.
            w.wind_from_deg = reader.curve(v, where, -1e6, 1e6, "deg");
        } else if (key == "wind_mps") {
            w.wind_mps = reader.curve(v, where, 0, world::kMaxWindMps, "m/s");
        } else if (key == "gusts") {
            // Unlike a curve, the list may be empty.
            if (!v.is_array() || v.size() > kMaxGusts)
                reader.fail(where, "an array of at most 10000 gusts");
            w.gusts.clear();
            for (size_t k = 0; k < v.size(); ++k)
                w.gusts.push_back(reader.gust(v[k], where + "/" + std::to_string(k)));
        } else {
            reader.boat(w, key, v, where);
        }
    }
    // The settings one by one, then together, at the strongest wind they must hold.
    world::TrueWind wind(world::Profile(w.wind_from_deg), world::Profile(w.wind_mps), w.gusts,
                         w.params, 0);
    // This waits until the loop is done because the result must not depend on the order of the
    // keys, and the strongest wind needs both curves and the gusts.
    if (const auto problem = world::params_problem(w.params, wind.strongest())) {
        // "key: expected ...", the place being the key's.
        const size_t colon = problem->find(": expected ");
        std::string key = problem->substr(0, colon);
        // "wind" is not a key of the scenario, so the error points to wind_mps instead.
        if (key == "wind")
            key = "wind_mps";
        // The separator ": expected " is 11 characters long. Skipping it leaves the bare
        // expectation, since fail() writes "expected" itself.
        reader.fail("/world/" + key, problem->substr(colon + 11));
    }
    return w;
}

}  // namespace board
