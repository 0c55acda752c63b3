#include "campaign/generator.h"

#include "campaign/design_wind.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "world/params.h"
#include "world/wind.h"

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
// A point's time: on the grid, but the run's end itself from there on, so that a run whose
// length is off the grid (1.0004 s) still ends its curves at its end, where the loops that draw
// them stop, and the times keep their order.
double at(double t, double duration) {
    return t >= duration ? duration : std::min(duration, ms(t));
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
        p.push_back({at(r.uniform(0, duration), duration), side * r.uniform(5, 170)});
        return p;
    }
    if (r.chance(0.2)) {
        p.push_back({0, 0});  // at rest on the index at reset
    } else {
        p.push_back({0, r.uniform(-40, 40)});
        p.push_back({at(r.uniform(0.01, std::min(0.5, duration)), duration), r.uniform(-5, 5)});
        // through the index on the way to the other side
        const double last = p.back().second;
        p.push_back({at(p.back().first + r.uniform(0.05, 0.5), duration),
                     last >= 0 ? -r.uniform(1, 20) : r.uniform(1, 20)});
    }
    double t = p.back().first, a = p.back().second;
    while (t < duration) {
        const int kind = static_cast<int>(r.between(0, 3));
        const double dt = r.uniform(0.2, 3.0);
        if (kind == 0) {  // a swing out and back
            const double out = a + r.uniform(-120, 120);
            p.push_back({at(t + dt / 2, duration), out});
            p.push_back({at(t + dt, duration), a});
        } else if (kind == 1) {  // a ramp
            a += r.uniform(-200, 200);
            p.push_back({at(t + dt, duration), a});
        } else if (kind == 2) {  // a gust's shift: a steep ramp of 2 to 20 ms
            // Not a jump: the encoder's edges must reach TIM2 one by one for the firmware to
            // count the swing, and a jump shows TIM2 only the change of phases.
            const double from = at(t + dt, duration);
            p.push_back({from, a});
            a += r.uniform(-90, 90);
            p.push_back({at(from + r.uniform(0.002, 0.02), duration), a});
        } else {  // it holds
            p.push_back({at(t + dt, duration), a});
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
        p.push_back({at(t, duration), r.uniform(-10, 25)});
        if (t >= duration)
            break;
        const int kind = static_cast<int>(r.between(0, 2));
        const double peak = kind == 2 ? r.uniform(90, 130) : r.uniform(40, 85);
        const double rise = r.uniform(0.05, 0.6), hold = kind == 1 ? r.uniform(1, 5) : 0;
        p.push_back({at(t + rise, duration), peak});
        if (hold > 0)
            p.push_back({at(t + rise + hold, duration), peak - r.uniform(0, 5)});
        t = std::min(duration, t + rise + hold + r.uniform(0.05, 1.0));
        p.push_back({at(t, duration), r.uniform(-5, 20)});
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
        p.push_back({at(r.uniform(p.back().first, duration), duration), r.uniform(lo, hi)});
    return p;
}

// Steering bytes in bursts, some spoilt on the wire, and breaks.
std::vector<board::SerialBurst> steering(Random &r, double duration) {
    std::vector<board::SerialBurst> bursts;
    const int64_t count = r.between(0, static_cast<int64_t>(std::ceil(duration * 2)));
    for (int64_t k = 0; k < count; ++k) {
        board::SerialBurst b;
        b.t_s = at(r.uniform(0, duration), duration);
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

namespace {
// The boat's settings: each kept at its default in half the runs, else drawn over its whole
// range; a draw the world refuses (a ballast heavier than the boat, a vane too quick for the
// step) is drawn again, and after a few tries the default stands.
world::Params world_params(Random &r, double strongest_mps) {
    world::Params p;
    int count = 0;
    const world::ParamInfo *table = world::param_table(count);
    for (int k = 0; k < count; ++k) {
        const world::ParamInfo &info = table[k];
        if (r.chance(0.5))
            continue;
        for (int tries = 0; tries < 4; ++tries) {
            world::Params trial = p;
            trial.*info.field = r.uniform(info.min, info.max);
            if (!world::params_problem(trial, strongest_mps)) {
                p = trial;
                break;
            }
        }
    }
    // The hand starts within the first two seconds, so that most runs home and sail.
    p.hand_turn_start_s = std::min(p.hand_turn_start_s, r.uniform(0, 2));
    p.hand_turn = !r.chance(0.03);
    return p;
}

// The wind's direction: held, veering and backing, now and then right round.
Points wind_direction(Random &r, double duration) {
    Points p{{0, hundredths(r.uniform(-180, 180))}};
    double t = 0;
    while (t < duration) {
        t += r.uniform(0.5, 6.0);
        const double shift = r.chance(0.1) ? r.uniform(-400, 400) : r.uniform(-60, 60);
        p.push_back({at(t, duration), hundredths(p.back().second + shift)});
    }
    return p;
}

// The wind's speed, up to `peak`: lulls, freshening and easing.
Points wind_speed(Random &r, double duration, double peak) {
    Points p{{0, millis(r.uniform(0, peak))}};
    double t = 0;
    while (t < duration) {
        t += r.uniform(0.5, 8.0);
        p.push_back({at(t, duration), millis(r.uniform(0, peak))});
    }
    return p;
}

// Steering: good bytes, one at a time, held a while, with some spoilt ones and bursts between.
std::vector<board::SerialBurst> world_steering(Random &r, double duration) {
    std::vector<board::SerialBurst> bursts;
    double t = r.uniform(0, 2);
    while (t < duration) {
        board::SerialBurst b;
        b.t_s = at(t, duration);
        const double kind = r.uniform(0, 1);
        const int64_t n = kind < 0.1 ? r.between(2, 8) : 1;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t set_point = r.chance(0.1) ? r.between(-128, 127) : r.between(-100, 100);
            b.bytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(set_point)));
        }
        if (kind > 0.95)
            b.fault = r.chance(0.5) ? board::LineFault::Framing : board::LineFault::Noise;
        bursts.push_back(std::move(b));
        t += r.uniform(0.2, 6.0);
    }
    return bursts;
}
}  // namespace

board::Scenario random_world_scenario(uint64_t seed, double duration_s) {
    Random r(seed);
    board::Scenario s;
    s.duration_s = duration_s;
    board::WorldSetup w;
    // The boat first, refused settings drawn against the strongest wind a run may blow; then
    // the wind against the boat's own design wind, so that runs fall on both sides of it.
    constexpr double kStrongest = world::kMaxWindMps * 0.75;
    w.params = world_params(r, kStrongest);
    const DesignWind design = design_wind(w.params);
    // Most runs near the design wind, on either side; the rest in heavy weather up to the
    // strongest, where the guard lets go and the trim law is held to its releases.
    const double peak = r.chance(0.6) ? std::min(kStrongest, design.mps * r.uniform(0.3, 1.5))
                                      : r.uniform(std::min(design.mps, kStrongest), kStrongest);
    const bool struck = r.chance(0.3);
    if (struck) {
        // Struck: a steady wind from near the angle the design wind is worst from, and a gust
        // that rises to the peak at once.
        const double side = r.chance(0.5) ? 1 : -1;
        w.wind_from_deg = {{0, hundredths(side * (design.awa_deg + r.uniform(-20, 20)))}};
        const double base = millis(r.uniform(0, 0.4) * peak);
        w.wind_mps = {{0, base}};
        world::Gust g;
        g.t_s = ms(r.uniform(1, std::max(1.0, duration_s - 1)));
        g.rise_s = ms(r.uniform(0.02, 0.5));
        g.hold_s = ms(r.uniform(0.5, 4));
        g.fall_s = ms(r.uniform(0.05, 2));
        g.extra_mps = millis(peak - base);
        w.gusts.push_back(g);
    } else {
        w.wind_from_deg = wind_direction(r, duration_s);
        const double curve_peak = peak * r.uniform(0.3, 1.0);
        w.wind_mps = wind_speed(r, duration_s, curve_peak);
        const int64_t gusts = r.between(0, 3);
        for (int64_t k = 0; k < gusts; ++k) {
            world::Gust g;
            g.t_s = ms(r.uniform(0, duration_s));
            g.rise_s = ms(r.uniform(0.05, 3));
            g.hold_s = ms(r.uniform(0, 4));
            g.fall_s = ms(r.uniform(0.05, 3));
            g.extra_mps = millis(r.uniform(0, (peak - curve_peak) / 1.5));
            g.shift_deg = hundredths(r.chance(0.5) ? 0 : r.uniform(-45, 45));
            w.gusts.push_back(g);
        }
        if (r.chance(0.5)) {
            w.params.turbulence_intensity = hundredths(r.uniform(0, 0.25));
            w.params.turbulence_dir_deg = hundredths(r.uniform(0, 20));
        }
    }
    const double strongest = world::TrueWind(world::Profile(w.wind_from_deg),
                                             world::Profile(w.wind_mps), w.gusts, w.params, seed)
                                 .strongest();
    if (world::params_problem(w.params, strongest)) {
        w.params.turbulence_intensity = 0;  // the boat was drawn against a calmer wind
        w.params.turbulence_dir_deg = 0;
    }
    s.world = std::move(w);
    s.battery_v = board::Curve(rounded(battery(r, duration_s), millis));
    s.serial_in = world_steering(r, duration_s);
    if (struck && r.chance(0.7))
        s.serial_in.clear();  // held on the angle the gust strikes from
    s.peer_baud = std::round(9600 * (1 + r.uniform(-0.02, 0.02)));
    s.accel_noise_counts = r.chance(0.5) ? 0 : std::round(r.uniform(0, 30) * 10) / 10;
    s.crystal_startup_ms = std::round(r.uniform(0, 10) * 10) / 10;
    s.sram_random_at_reset = r.chance(0.5);
    s.index_open_collector = !r.chance(0.1);
    return s;
}

namespace {
// Asks whether to stop once in every few thousand points, and gives up the document if so.
class StopCheck {
  public:
    struct Stopped {};
    explicit StopCheck(const std::function<bool()> &stopped) : stopped_(stopped) {}
    void point() {
        if (stopped_ && ++points_ % 4096 == 0 && stopped_())
            throw Stopped{};
    }

  private:
    const std::function<bool()> &stopped_;
    uint64_t points_ = 0;
};

// The world's object as the loader reads it: every setting, so that the file says the boat.
nlohmann::ordered_json world_document(const board::WorldSetup &w, StopCheck &check) {
    using nlohmann::ordered_json;
    auto points = [&check](const Points &p) {
        ordered_json::array_t out;
        out.reserve(p.size());
        for (const auto &[t, v] : p) {
            check.point();
            out.emplace_back(ordered_json::array_t{t, v});
        }
        return ordered_json(std::move(out));
    };
    ordered_json doc;
    doc["wind_from_deg"] = points(w.wind_from_deg);
    doc["wind_mps"] = points(w.wind_mps);
    ordered_json gusts = ordered_json::array();
    for (const world::Gust &g : w.gusts) {
        gusts.push_back({{"t_s", g.t_s},
                         {"rise_s", g.rise_s},
                         {"hold_s", g.hold_s},
                         {"fall_s", g.fall_s},
                         {"extra_mps", g.extra_mps},
                         {"shift_deg", g.shift_deg}});
    }
    doc["gusts"] = gusts;
    doc["hand_turn"] = w.params.hand_turn;
    doc["sheet_out_at"] = w.params.sheet_out_at_short_pulse ? "short_pulse" : "long_pulse";
    int count = 0;
    const world::ParamInfo *table = world::param_table(count);
    for (int k = 0; k < count; ++k)
        doc[table[k].key] = w.params.*table[k].field;
    return doc;
}

nlohmann::ordered_json document(const board::Scenario &s, StopCheck &check) {
    using nlohmann::ordered_json;
    // Built in place, each array sized first: a run of many hours has millions of points.
    using Array = ordered_json::array_t;
    auto curve = [&check](const board::Curve &c) {
        Array points;
        points.reserve(c.points().size());
        for (const auto &[t, v] : c.points()) {
            check.point();
            points.emplace_back(Array{t, v});
        }
        return ordered_json(std::move(points));
    };
    Array bursts;
    bursts.reserve(s.serial_in.size());
    for (const board::SerialBurst &b : s.serial_in) {
        check.point();
        if (b.break_chars != 0) {
            bursts.emplace_back(Array{b.t_s, "break", b.break_chars});
            continue;
        }
        Array bytes;
        bytes.reserve(b.bytes.size());
        for (const uint8_t byte : b.bytes)  // signed, as steering set-points read
            bytes.emplace_back(static_cast<int>(static_cast<int8_t>(byte)));
        Array burst{b.t_s};
        burst.emplace_back(std::move(bytes));
        if (b.fault == board::LineFault::Framing)
            burst.emplace_back("framing");
        else if (b.fault == board::LineFault::Noise)
            burst.emplace_back("noise");
        bursts.emplace_back(std::move(burst));
    }
    ordered_json doc;
    doc["duration_s"] = s.duration_s;
    if (s.world) {
        doc["world"] = world_document(*s.world, check);
    } else {
        doc["vane_deg"] = curve(s.vane_deg);
        doc["heel_deg"] = curve(s.heel_deg);
    }
    doc["battery_v"] = curve(s.battery_v);
    doc["serial_in"] = std::move(bursts);
    doc["peer_baud"] = s.peer_baud;
    doc["accel_noise_counts"] = s.accel_noise_counts;
    doc["accelerometer"] = s.accelerometer_present ? "present" : "absent";
    doc["crystal"] = s.crystal_ok ? "ok" : "dead";
    doc["crystal_startup_ms"] = s.crystal_startup_ms;
    doc["sram_at_reset"] = s.sram_random_at_reset ? "random" : "zero";
    doc["index_output"] = s.index_open_collector ? "open_collector" : "push_pull";
    return doc;
}
}  // namespace

nlohmann::ordered_json scenario_document(const board::Scenario &s) {
    const std::function<bool()> never;
    StopCheck check(never);
    return document(s, check);
}

std::optional<nlohmann::ordered_json> scenario_document(const board::Scenario &s,
                                                        const std::function<bool()> &stopped) {
    StopCheck check(stopped);
    try {
        return document(s, check);
    } catch (const StopCheck::Stopped &) {
        return std::nullopt;
    }
}

std::string scenario_json(const board::Scenario &s) {
    return scenario_document(s).dump();
}

}  // namespace campaign
