#include "campaign/generator.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace campaign {

// splitmix64: every output of a 64-bit counter mixed, good enough for drawing scenarios.
uint64_t Random::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Random::uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1.0p-53);
}

int64_t Random::between(int64_t lo, int64_t hi) {
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<int64_t>(span == 0 ? next() : next() % span);
}

bool Random::chance(double p) {
    return uniform(0, 1) < p;
}

uint64_t run_seed(uint64_t campaign_seed, uint64_t index) {
    Random mix(campaign_seed ^ (index * 0xD1B54A32D192ED03ull));
    mix.next();
    // 53 bits: a JSON reader that holds numbers as doubles (jq, a browser) keeps it exact.
    return mix.next() >> 11;
}

namespace {
using Points = std::vector<std::pair<double, double>>;

// Times on a millisecond grid: the files stay readable, and the points keep their order.
double ms(double t) {
    return std::round(t * 1e3) / 1e3;
}
// Angles to a hundredth of a degree, volts to a millivolt: finer than the sensors resolve.
double hundredths(double v) {
    return std::round(v * 100) / 100;
}
double millis(double v) {
    return std::round(v * 1e3) / 1e3;
}
Points rounded(Points p, double (*round)(double)) {
    for (auto &point : p)
        point.second = round(point.second);
    return p;
}

// The vane: it passes its index first (the firmware homes there), then swings, ramps and steep
// shifts.
// One run in twenty never reaches the index, and the boat stays silent.
Points vane(Random &r, double duration) {
    Points p;
    if (r.chance(0.05)) {
        const double side = r.chance(0.5) ? 1 : -1;
        p.push_back({0, side * r.uniform(5, 170)});
        p.push_back({ms(r.uniform(0, duration)), side * r.uniform(5, 170)});
        return p;
    }
    if (r.chance(0.2)) {
        p.push_back({0, 0});  // at rest on the index at reset
    } else {
        p.push_back({0, r.uniform(-40, 40)});
        p.push_back({ms(r.uniform(0.01, std::min(0.5, duration))), r.uniform(-5, 5)});
        // through the index on the way to the other side
        const double last = p.back().second;
        p.push_back({ms(std::min(duration, p.back().first + r.uniform(0.05, 0.5))),
                     last >= 0 ? -r.uniform(1, 20) : r.uniform(1, 20)});
    }
    double t = p.back().first, a = p.back().second;
    while (t < duration) {
        const int kind = static_cast<int>(r.between(0, 3));
        const double dt = r.uniform(0.2, 3.0);
        if (kind == 0) {  // a swing out and back
            const double out = a + r.uniform(-120, 120);
            p.push_back({ms(std::min(duration, t + dt / 2)), out});
            p.push_back({ms(std::min(duration, t + dt)), a});
        } else if (kind == 1) {  // a ramp
            a += r.uniform(-200, 200);
            p.push_back({ms(std::min(duration, t + dt)), a});
        } else if (kind == 2) {  // a gust's shift: a steep ramp of 2 to 20 ms
            // Not a jump: the encoder's edges must reach TIM2 one by one for the firmware to
            // count the swing, and a jump shows TIM2 only the change of phases.
            const double at = ms(std::min(duration, t + dt));
            p.push_back({at, a});
            a += r.uniform(-90, 90);
            p.push_back({ms(std::min(duration, at + r.uniform(0.002, 0.02))), a});
        } else {  // it holds
            p.push_back({ms(std::min(duration, t + dt)), a});
        }
        t = p.back().first;
    }
    return p;
}

// The heel: calm, gusts past the release threshold (about 60 degrees) and back, long heels, now
// and then past 90 degrees.
Points heel(Random &r, double duration) {
    Points p{{0, r.uniform(-5, 5)}};
    double t = 0;
    while (t < duration) {
        const double calm = r.uniform(0.2, 4.0);
        t += calm;
        p.push_back({ms(std::min(duration, t)), r.uniform(-10, 25)});
        if (t >= duration)
            break;
        const int kind = static_cast<int>(r.between(0, 2));
        const double peak = kind == 2 ? r.uniform(90, 130) : r.uniform(40, 85);
        const double rise = r.uniform(0.05, 0.6), hold = kind == 1 ? r.uniform(1, 5) : 0;
        p.push_back({ms(std::min(duration, t + rise)), peak});
        if (hold > 0)
            p.push_back({ms(std::min(duration, t + rise + hold)), peak - r.uniform(0, 5)});
        t = std::min(duration, t + rise + hold + r.uniform(0.05, 1.0));
        p.push_back({ms(t), r.uniform(-5, 20)});
    }
    return p;
}

// The battery: mostly within the converter's 0 to 13 V, sometimes beyond it either way.
Points battery(Random &r, double duration) {
    const bool beyond = r.chance(0.2);
    const double lo = beyond ? -2 : 0, hi = beyond ? 16 : 13;
    Points p{{0, r.uniform(lo, hi)}};
    const int points = static_cast<int>(r.between(0, 4));
    for (int k = 0; k < points; ++k)
        p.push_back({ms(r.uniform(p.back().first, duration)), r.uniform(lo, hi)});
    return p;
}

// Steering bytes in bursts, some spoilt on the wire, and breaks.
std::vector<board::SerialBurst> steering(Random &r, double duration) {
    std::vector<board::SerialBurst> bursts;
    const int64_t count = r.between(0, static_cast<int64_t>(std::ceil(duration * 2)));
    for (int64_t k = 0; k < count; ++k) {
        board::SerialBurst b;
        b.t_s = ms(r.uniform(0, duration));
        const double kind = r.uniform(0, 1);
        if (kind < 0.1) {
            b.break_chars = static_cast<uint32_t>(r.between(1, 20));
        } else {
            const int64_t n = r.chance(0.1) ? r.between(10, 60) : r.between(1, 4);
            for (int64_t i = 0; i < n; ++i)
                b.bytes.push_back(static_cast<uint8_t>(r.between(0, 255)));
            if (kind < 0.2)
                b.fault = board::LineFault::Framing;
            else if (kind < 0.3)
                b.fault = board::LineFault::Noise;
        }
        bursts.push_back(std::move(b));
    }
    std::stable_sort(bursts.begin(), bursts.end(),
                     [](const auto &a, const auto &b) { return a.t_s < b.t_s; });
    return bursts;
}
}  // namespace

board::Scenario random_scenario(uint64_t seed, double duration_s) {
    Random r(seed);
    board::Scenario s;
    s.duration_s = duration_s;
    s.vane_deg = board::Curve(rounded(vane(r, duration_s), hundredths));
    s.heel_deg = board::Curve(rounded(heel(r, duration_s), hundredths));
    s.battery_v = board::Curve(rounded(battery(r, duration_s), millis));
    s.serial_in = steering(r, duration_s);
    // Within 2 % a receiver takes every byte; beyond, up to 8 %, it takes framing errors.
    const double off =
        r.chance(0.8) ? r.uniform(-0.02, 0.02) : (r.chance(0.5) ? 1 : -1) * r.uniform(0.02, 0.08);
    s.peer_baud = std::round(9600 * (1 + off));
    s.accel_noise_counts = r.chance(0.5) ? 0 : std::round(r.uniform(0, 60) * 10) / 10;
    s.accelerometer_present = !r.chance(0.05);
    s.crystal_ok = !r.chance(0.03);
    // Mostly a few milliseconds, as crystals take; some past the firmware's 120 ms wait.
    s.crystal_startup_ms =
        r.chance(0.85) ? std::round(r.uniform(0, 10) * 10) / 10 : std::round(r.uniform(10, 1000));
    s.sram_random_at_reset = r.chance(0.5);
    s.index_open_collector = !r.chance(0.1);
    return s;
}

nlohmann::ordered_json scenario_document(const board::Scenario &s) {
    using nlohmann::ordered_json;
    auto curve = [](const board::Curve &c) {
        ordered_json points = ordered_json::array();
        for (const auto &[t, v] : c.points())
            points.push_back({t, v});
        return points;
    };
    ordered_json bursts = ordered_json::array();
    for (const board::SerialBurst &b : s.serial_in) {
        if (b.break_chars != 0) {
            bursts.push_back({b.t_s, "break", b.break_chars});
            continue;
        }
        ordered_json bytes = ordered_json::array();
        for (const uint8_t byte : b.bytes)  // signed, as steering set-points read
            bytes.push_back(static_cast<int>(static_cast<int8_t>(byte)));
        ordered_json burst = {b.t_s, bytes};
        if (b.fault == board::LineFault::Framing)
            burst.push_back("framing");
        else if (b.fault == board::LineFault::Noise)
            burst.push_back("noise");
        bursts.push_back(burst);
    }
    ordered_json doc;
    doc["duration_s"] = s.duration_s;
    doc["vane_deg"] = curve(s.vane_deg);
    doc["heel_deg"] = curve(s.heel_deg);
    doc["battery_v"] = curve(s.battery_v);
    doc["serial_in"] = bursts;
    doc["peer_baud"] = s.peer_baud;
    doc["accel_noise_counts"] = s.accel_noise_counts;
    doc["accelerometer"] = s.accelerometer_present ? "present" : "absent";
    doc["crystal"] = s.crystal_ok ? "ok" : "dead";
    doc["crystal_startup_ms"] = s.crystal_startup_ms;
    doc["sram_at_reset"] = s.sram_random_at_reset ? "random" : "zero";
    doc["index_output"] = s.index_open_collector ? "open_collector" : "push_pull";
    return doc;
}

std::string scenario_json(const board::Scenario &s) {
    return scenario_document(s).dump();
}

}  // namespace campaign
