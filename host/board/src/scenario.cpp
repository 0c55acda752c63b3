#include "board/scenario.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace board {

vchip::Time time_at_or_after(double s) {
    return static_cast<vchip::Time>(std::ceil(s * static_cast<double>(vchip::kS)));
}

double Curve::at(double t) const {
    if (points_.empty())
        return 0.0;
    if (t <= points_.front().first)
        return points_.front().second;
    for (size_t k = 1; k < points_.size(); ++k) {
        const auto &[t1, v1] = points_[k];
        if (t <= t1) {
            const auto &[t0, v0] = points_[k - 1];
            return t1 == t0 ? v1 : v0 + (v1 - v0) * (t - t0) / (t1 - t0);
        }
    }
    return points_.back().second;
}

double Curve::settled(double t) const {
    size_t j = 0;
    while (j + 1 < points_.size() && points_[j + 1].first <= t)
        ++j;
    if (points_.empty() || points_[j].first > t)
        return at(t);
    if (j + 1 == points_.size())
        return points_[j].second;
    const auto &[t0, v0] = points_[j];
    const auto &[t1, v1] = points_[j + 1];
    return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
}

namespace {
using nlohmann::json;

class Reader {
  public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    [[noreturn]] void fail(const std::string &where, const std::string &expected) const {
        throw ScenarioError(source_ + ": at " + where + ": expected " + expected);
    }

    double number(const json &value, const std::string &where, const char *expected) const {
        if (!value.is_number())
            fail(where, expected);
        return value.get<double>();
    }

    // A time the simulation can hold: at most vchip::kMaxTime.
    double seconds(const json &value, const std::string &where, const char *expected) const {
        const double t = number(value, where, expected);
        if (t > static_cast<double>(vchip::kMaxTime / vchip::kS))
            fail(where, "a time of at most 1000000 s");
        return t;
    }

    Curve curve(const json &value, const std::string &where) const {
        const char *pair = "a [time_s, value] pair of numbers";
        if (!value.is_array() || value.empty()) {
            fail(where, "a non-empty array of [time_s, value] pairs");
        }
        std::vector<std::pair<double, double>> points;
        for (size_t k = 0; k < value.size(); ++k) {
            const std::string at = where + "/" + std::to_string(k);
            const json &p = value[k];
            if (!p.is_array() || p.size() != 2)
                fail(at, pair);
            const double t = seconds(p[0], at + "/0", "a time in seconds");
            const double v = number(p[1], at + "/1", "a number");
            if (t < 0 || (!points.empty() && t < points.back().first)) {
                fail(at + "/0", "a time of 0 or more, not before the previous point's");
            }
            points.emplace_back(t, v);
        }
        return Curve(std::move(points));
    }

    std::vector<SerialBurst> serial(const json &value, const std::string &where) const {
        if (!value.is_array())
            fail(where, "an array of [time_s, [bytes]] pairs");
        std::vector<SerialBurst> bursts;
        for (size_t k = 0; k < value.size(); ++k) {
            const std::string at = where + "/" + std::to_string(k);
            const json &b = value[k];
            if (!b.is_array() || b.size() != 2 || !b[1].is_array()) {
                fail(at, "a [time_s, [bytes]] pair");
            }
            SerialBurst burst{seconds(b[0], at + "/0", "a time in seconds"), {}};
            if (burst.t_s < 0)
                fail(at + "/0", "a time of 0 or more");
            for (size_t n = 0; n < b[1].size(); ++n) {
                const json &byte = b[1][n];
                if (!byte.is_number_integer() || byte.get<int64_t>() < -128 ||
                    byte.get<int64_t>() > 255) {
                    fail(at + "/1/" + std::to_string(n), "an integer from -128 to 255");
                }
                burst.bytes.push_back(static_cast<uint8_t>(byte.get<int64_t>() & 0xFF));
            }
            bursts.push_back(std::move(burst));
        }
        return bursts;
    }

    bool choice(const json &value, const std::string &where, const char *yes,
                const char *no) const {
        const std::string expected = std::string("\"") + yes + "\" or \"" + no + "\"";
        if (!value.is_string())
            fail(where, expected);
        const std::string s = value.get<std::string>();
        if (s != yes && s != no)
            fail(where, expected);
        return s == yes;
    }

  private:
    std::string source_;
};
}  // namespace

Scenario parse_scenario(const std::string &text, const std::string &source) {
    const Reader reader(source);
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception &e) {
        // The library's message carries the line and column; a number too large for a double
        // is its out_of_range, not a parse_error.
        throw ScenarioError(source + ": not valid JSON: " + e.what());
    }
    if (!doc.is_object())
        reader.fail("the top level", "an object");
    Scenario s;
    for (const auto &[key, value] : doc.items()) {
        const std::string where = "/" + key;
        if (key == "duration_s") {
            s.duration_s = reader.seconds(value, where, "a duration in seconds");
            if (!(s.duration_s > 0))
                reader.fail(where, "a duration above 0");
        } else if (key == "vane_deg") {
            s.vane_deg = reader.curve(value, where);
        } else if (key == "heel_deg") {
            s.heel_deg = reader.curve(value, where);
        } else if (key == "battery_v") {
            s.battery_v = reader.curve(value, where);
        } else if (key == "serial_in") {
            s.serial_in = reader.serial(value, where);
        } else if (key == "accel_noise_counts") {
            s.accel_noise_counts = reader.number(value, where, "a number of counts");
            if (s.accel_noise_counts < 0)
                reader.fail(where, "a number of counts of 0 or more");
        } else if (key == "accelerometer") {
            s.accelerometer_present = reader.choice(value, where, "present", "absent");
        } else if (key == "crystal") {
            s.crystal_ok = reader.choice(value, where, "ok", "dead");
        } else if (key == "crystal_startup_ms") {
            const char *expected = "a start-up time in milliseconds from 0 to 1000";
            s.crystal_startup_ms = reader.number(value, where, expected);
            if (!(s.crystal_startup_ms >= 0 && s.crystal_startup_ms <= 1000))
                reader.fail(where, expected);
        } else {
            reader.fail(where,
                        "one of duration_s, vane_deg, heel_deg, battery_v, serial_in, "
                        "accel_noise_counts, accelerometer, crystal, crystal_startup_ms");
        }
    }
    return s;
}

Scenario load_scenario(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw ScenarioError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_scenario(text.str(), path);
}

Scenario demo_scenario() {
    Scenario s;
    s.duration_s = 10.0;
    // Homes on the index at once, then the wind swings from dead ahead through the beam.
    s.vane_deg = Curve({{0.0, 20.0}, {0.4, -3.0}, {6.0, 200.0}});
    s.heel_deg = Curve({{0.0, 0.0}, {7.0, 0.0}, {7.3, 75.0}, {8.5, 10.0}});
    s.battery_v = Curve({{0.0, 12.6}, {10.0, 12.1}});
    s.serial_in = {{2.0, {50}},
                   {3.0, {static_cast<uint8_t>(-50)}},
                   {4.0, {100}},
                   {5.0, {static_cast<uint8_t>(-100)}},
                   {6.0, {0}}};
    return s;
}

}  // namespace board
