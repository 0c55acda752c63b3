// The world as a whole: its settings refused where they cannot hold, its runs deterministic,
// bounded and free of NaN at every limit of every setting, its wind as its gusts and turbulence
// say.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "world/world.h"

namespace world {
namespace {

World world_in(const Params &p, double from, double mps, std::vector<Gust> gusts = {},
               uint64_t seed = 1) {
    return World(p, Profile({{0.0, from}}), Profile({{0.0, mps}}), std::move(gusts), seed);
}

TEST(WorldParams, EachSettingIsRefusedOutsideItsRangeAndAsNaN) {
    EXPECT_EQ(params_problem(Params{}, 10.0), std::nullopt);
    int count = 0;
    const ParamInfo *table = param_table(count);
    for (int k = 0; k < count; ++k) {
        const ParamInfo &info = table[k];
        const double span = info.max - info.min;
        for (const double bad : {info.min - 0.01 * span, info.max + 0.01 * span, std::nan("")}) {
            Params p;
            p.*info.field = bad;
            const auto problem = params_problem(p, 10.0);
            ASSERT_TRUE(problem.has_value()) << info.key << " " << bad;
            EXPECT_EQ(problem->rfind(info.key, 0), 0u) << *problem;
        }
        EXPECT_EQ(find_param(info.key), &info);
        EXPECT_GT(std::string(info.source).size(), 10u) << info.key;  // each says where from
    }
    EXPECT_EQ(find_param("no_such_key"), nullptr);
}

TEST(WorldParams, CombinationsTheIntegratorCannotHoldAreRefused) {
    Params p;
    p.vane_wavelength_m = 0.1;
    EXPECT_EQ(params_problem(p, 10.0), std::nullopt);
    // 2 pi 20 / 0.1 = 1260 rad/s: a swing of 200 Hz, more than the sub-steps can follow.
    const auto fast = params_problem(p, 20.0);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->rfind("vane_wavelength_m", 0), 0u) << *fast;
    EXPECT_TRUE(params_problem(Params{}, 41.0).has_value());
    EXPECT_TRUE(params_problem(Params{}, std::nan("")).has_value());
    Params heavy;
    heavy.ballast_kg = 3.9;  // more than the displacement leaves beside the rig
    EXPECT_EQ(params_problem(heavy, 5.0)->rfind("ballast_kg", 0), 0u);
    Params boom;
    boom.boom_min_deg = 40;
    boom.boom_max_deg = 35;
    EXPECT_EQ(params_problem(boom, 5.0)->rfind("boom_min_deg", 0), 0u);
}

bool finite(const State &s) {
    const double values[] = {s.heading_deg,
                             s.turn_rate_dps,
                             s.wind_from_deg,
                             s.wind_mps,
                             s.awa_deg,
                             s.vane_deg,
                             s.sail.boom_deg,
                             s.sail.aoa_deg,
                             s.sail.drive_n,
                             s.sail.side_n,
                             s.sail.heeling_moment_nm,
                             s.heel_deg,
                             s.roll_rate_dps,
                             s.accel.x,
                             s.accel.z,
                             s.sail.sheet_limit_deg};
    for (const double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// A hard run: strong gusty turbulent wind that veers round, the turntable reversing, the servo
// sweeping from end to end.
void run_hard(const Params &p, double mps, const std::string &label) {
    const std::vector<Gust> gusts = {{3, 0.2, 1, 0.5, 0.4 * mps, 40}, {9, 1, 2, 2, 0.3 * mps, -60}};
    World w(p, Profile({{0, 0}, {20, 400}}), Profile({{0, mps}, {10, 0.5 * mps}, {20, mps}}), gusts,
            7);
    const double wind = w.strongest_wind();
    ASSERT_EQ(params_problem(p, wind), std::nullopt) << label;
    const Roll &roll = w.roll();
    // No swing of the roll can hold more than the largest righting energy and the work of the
    // largest heeling moment over half a turn either way.
    const double largest_moment =
        0.5 * kAirDensity * wind * wind * p.sail_area_m2 * 1.95 * p.ce_height_m;
    const double roll_bound = 2 * roll.righting() + 2 * M_PI * largest_moment;
    double worst_roll = 0;
    for (int n = 0; n < 6000; ++n) {
        const double t = n * kStep;
        Inputs in;
        in.motor_duty = std::fmod(t, 4.0) / 4.0;
        in.motor_clockwise = std::fmod(t, 7.0) < 3.5;
        in.servo_deg = 90 + 90 * std::sin(t);
        w.step(in);
        const State &s = w.state();
        ASSERT_TRUE(finite(s)) << label << " at " << t;
        ASSERT_LE(std::fabs(s.heel_deg), p.knockdown_deg + 1e-9) << label;
        ASSERT_LE(std::fabs(s.turn_rate_dps), p.turn_rate_dps * (1 + 1e-9)) << label;
        ASSERT_LE(s.wind_mps, wind + 1e-9) << label;
        worst_roll = std::max(worst_roll, roll.energy());
    }
    EXPECT_LT(worst_roll, roll_bound) << label;
}

TEST(World, EveryLimitOfEverySettingRunsBoundedAndFinite) {
    int count = 0;
    const ParamInfo *table = param_table(count);
    for (int k = 0; k < count; ++k) {
        for (const bool top : {false, true}) {
            const ParamInfo &info = table[k];
            Params p;
            p.turbulence_intensity = 0.2;
            p.turbulence_dir_deg = 10;
            p.*info.field = top ? info.max : info.min;
            if (info.field == &Params::ballast_kg && top)
                p.displacement_kg = 20.0;  // the heaviest bulb needs the heaviest hull
            if (info.field == &Params::displacement_kg && !top)
                p.ballast_kg = 0.5;  // and the lightest hull a lighter bulb
            // The strongest wind these settings hold stably.
            double mps = 17.0;
            for (int tries = 0;
                 tries < 20 && params_problem(p, 1.7 * mps * (1 + 4 * p.turbulence_intensity));
                 ++tries)
                mps *= 0.8;
            run_hard(p, mps, std::string(info.key) + (top ? " at max" : " at min"));
        }
    }
    Params calm;
    run_hard(calm, 0.0, "no wind");
}

TEST(World, TheSameSeedGivesTheSameRunAndAnotherSeedAnotherWind) {
    Params p;
    p.turbulence_intensity = 0.15;
    p.turbulence_dir_deg = 8;
    auto run = [&](uint64_t seed) {
        World w = world_in(p, 45, 6, {}, seed);
        std::vector<double> trail;
        for (int n = 0; n < 5000; ++n) {
            w.step({0.5, true, 120});
            trail.push_back(w.state().heel_deg);
            trail.push_back(w.state().vane_deg);
        }
        return trail;
    };
    EXPECT_EQ(run(3), run(3));
    EXPECT_NE(run(3), run(4));
}

TEST(World, TurbulenceHasTheIntensityAndMeanItIsGiven) {
    Params p;
    p.turbulence_intensity = 0.2;
    p.turbulence_tau_s = 0.1;
    World w = world_in(p, 0, 5);
    double sum = 0, squares = 0;
    const int n = 100000;  // 10000 correlation times
    for (int k = 0; k < n; ++k) {
        w.step({});
        sum += w.state().wind_mps;
        squares += w.state().wind_mps * w.state().wind_mps;
    }
    const double mean = sum / n, sigma = std::sqrt(squares / n - mean * mean);
    EXPECT_NEAR(mean, 5.0, 0.1);
    EXPECT_NEAR(sigma, 1.0, 0.1);
}

TEST(World, AGustRisesHoldsAndFallsBack) {
    Params p;
    World w = world_in(p, 10, 5, {{2.0, 0.6, 1.0, 1.0, 3.0, 20.0}});
    double peak = 0;
    const auto at = [](double t) { return static_cast<int>(std::lround(t / kStep)); };
    for (int n = 1; n <= at(6.0); ++n) {
        w.step({});
        const State &s = w.state();
        peak = std::max(peak, s.wind_mps);
        if (n == at(2.0) || n == at(4.8) || n == at(6.0)) {
            EXPECT_DOUBLE_EQ(s.wind_mps, 5.0) << n;
            EXPECT_DOUBLE_EQ(s.wind_from_deg, 10.0) << n;
        }
        if (n == at(2.3)) {
            EXPECT_NEAR(s.wind_mps, 6.5, 1e-9);  // half way up
        }
        if (n == at(3.0)) {
            EXPECT_NEAR(s.wind_from_deg, 30.0, 1e-9);
        }
    }
    EXPECT_DOUBLE_EQ(peak, 8.0);
}

TEST(World, TheHandTakesTheVaneThroughItsIndexAndTheWindTakesItBack) {
    for (const double from : {70.0, -100.0, 179.0}) {
        Params p;
        World w = world_in(p, from, 5);
        const double start = w.state().vane_deg;  // in the wind, from the index
        EXPECT_NEAR(start, wrap_deg(from) - p.vane_index_awa_deg, 1e-9);
        bool crossed_index = false;
        double last = start;
        for (int n = 0; n < 1500; ++n) {
            w.step({});
            const double v = w.state().vane_deg;
            // The index is at every whole turn of the vane's angle from it.
            crossed_index = crossed_index || std::floor(last / 360.0) != std::floor(v / 360.0) ||
                            v == std::floor(v / 360.0) * 360.0;
            // Turned smoothly from rest to rest, never faster than the hand's peak rate.
            if (n * kStep < p.hand_turn_start_s + p.hand_turn_s) {
                EXPECT_LT(std::fabs(v - last), 190.0 * M_PI / 2 / p.hand_turn_s * kStep * 1.01);
            }
            last = v;
        }
        EXPECT_TRUE(crossed_index) << from;
        EXPECT_NEAR(w.state().vane_deg, start, 0.5) << from;
    }
    Params p;
    p.hand_turn = false;
    World untouched = world_in(p, 70, 5);
    for (int n = 0; n < 1500; ++n)
        untouched.step({});
    EXPECT_NEAR(untouched.state().vane_deg, 70 - p.vane_index_awa_deg, 1e-6);  // never moved
}

TEST(World, TheBoatHeelsUntilTheSailsMomentMeetsTheBulbs) {
    Params p;
    p.hand_turn = false;
    for (const double awa : {50.0, 90.0, -70.0}) {
        World w = world_in(p, awa, 6);
        for (int n = 0; n < 30000; ++n)
            w.step({0, true, 120});
        const State &s = w.state();
        const double righting = w.roll().righting_moment(s.heel_deg * M_PI / 180);
        EXPECT_GT(std::fabs(s.heel_deg), 5.0) << awa;
        EXPECT_NEAR(s.sail.heeling_moment_nm, righting, 1e-3) << awa;
        EXPECT_LT(s.heel_deg * awa, 0.0);  // away from the wind
        EXPECT_NEAR(s.accel.z, std::cos(s.heel_deg * M_PI / 180), 1e-4);
    }
}

TEST(World, TurningTheHullSwingsTheApparentWindRoundAndTheVaneWithIt) {
    Params p;
    p.hand_turn = false;
    World w = world_in(p, 0, 5);
    for (int n = 0; n < 4000; ++n)
        w.step({1.0, true, 0});
    const State &s = w.state();
    EXPECT_GT(s.heading_deg, 3.0 * 360.0);  // 40 s at 90 deg/s: ten turns, less the lags
    EXPECT_NEAR(s.awa_deg, wrap_deg(-s.heading_deg), 1e-9);
    // The vane lags the turn a little, a few degrees, and has turned round on the hull as often.
    EXPECT_NEAR(wrap_deg(s.vane_deg + p.vane_index_awa_deg - s.awa_deg), 0.0, 5.0);
    EXPECT_NEAR(s.vane_deg + p.vane_index_awa_deg, -s.heading_deg, 5.0);
}

}  // namespace
}  // namespace world
