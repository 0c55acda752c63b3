// The hull on its turntable and its roll against their closed forms.
#include <gtest/gtest.h>

#include <cmath>

#include "world/heel.h"
#include "world/hull.h"

namespace world {
namespace {

// Two first-order lags in series under a step to K: K (1 - (a e^(-t/a) - b e^(-t/b)) / (a - b)).
double two_lag_step(double k, double a, double b, double t) {
    return k * (1.0 - (a * std::exp(-t / a) - b * std::exp(-t / b)) / (a - b));
}

TEST(Hull, SettlesAtTheRateTheDutyAndDirectionCommand) {
    const struct {
        double duty;
        bool clockwise;
    } cases[] = {{1.0, true}, {0.5, true}, {0.7, false}, {0.0, true}, {1.27, false}};
    for (const auto &c : cases) {
        Params p;
        Hull hull(p);
        for (int k = 0; k < 5000; ++k)
            hull.step(c.duty, c.clockwise);
        const double expected = (c.clockwise ? 1 : -1) * std::min(c.duty, 1.0) * p.turn_rate_dps;
        EXPECT_NEAR(hull.rate_dps(), expected, 1e-6) << c.duty << " " << c.clockwise;
        EXPECT_DOUBLE_EQ(Hull::steady_rate_dps(p, c.duty, c.clockwise), expected);
    }
}

TEST(Hull, FollowsItsTwoLagsFromRestAndAddsUpTurns) {
    Params p;
    p.motor_tau_s = 0.05;
    p.turn_tau_s = 0.4;
    Hull hull(p);
    const double k = 0.8 * p.turn_rate_dps;
    const int steps = static_cast<int>(std::lround(20.0 / kStep));
    for (int n = 1; n <= steps; ++n) {
        hull.step(0.8, true);
        ASSERT_NEAR(hull.rate_dps(), two_lag_step(k, 0.05, 0.4, n * kStep), 1e-9 * k) << n;
    }
    // Heading: the integral of the step response, k (t - a - b) once the lags have died out;
    // 20 s at 72 deg/s is four turns, kept whole rather than wrapped.
    EXPECT_NEAR(hull.heading_deg(), k * (20.0 - 0.05 - 0.4), 1e-6 * k);
    for (int n = 0; n < 3 * steps; ++n)
        hull.step(0.8, false);
    EXPECT_NEAR(hull.rate_dps(), -k, 1e-6);
    // Back past the start: turns unwind too, the reversal costing both lags twice over.
    EXPECT_NEAR(hull.heading_deg(), -k * (40.0 - 0.05 - 0.4), 1e-6 * k);
}

TEST(Roll, SettlesWhereTheHeelingMomentMeetsTheRightingMoment) {
    for (const double share : {0.0, 0.25, 0.6, -0.9}) {
        Params p;
        Roll roll(p);
        // Brought on over ten seconds: a step would swing a light-damped boat well past it.
        const double moment = share * roll.righting();
        for (int k = 0; k < 6000; ++k)
            roll.step(moment * std::min(1.0, k / 1000.0));
        EXPECT_NEAR(roll.heel_deg(), std::asin(share) * 180.0 / M_PI, 0.01) << share;
        EXPECT_NEAR(roll.rate(), 0.0, 1e-6);
        EXPECT_EQ(roll.capsizes(), 0u);
        // At rest the accelerometer reads gravity alone on the heeled hull's axes.
        const Specific a = roll.accelerometer();
        EXPECT_NEAR(a.x, share, 1e-6);
        EXPECT_NEAR(a.z, std::sqrt(1.0 - share * share), 1e-6);
    }
}

TEST(Roll, SwingsAtItsDampedNaturalPeriodFromMassesAndRatio) {
    Params p;
    p.roll_damping_ratio = 0.05;
    Roll roll(p);
    // Small swings: w = sqrt(R / I), the damped one w sqrt(1 - z^2); the ratio of successive
    // peaks exp(-2 pi z / sqrt(1 - z^2)).
    const double w = std::sqrt(roll.righting() / roll.inertia());
    const double period = 2 * M_PI / (w * std::sqrt(1 - 0.05 * 0.05));
    EXPECT_GT(period, 1.0);  // of the order of a second for a boat this size
    EXPECT_LT(period, 2.5);
    for (int k = 0; k < 200; ++k)
        roll.step(0.1 * roll.righting());
    std::vector<double> peaks_t, peaks_v;
    double last_rate = roll.rate();
    for (int n = 1; n < 20000 && peaks_t.size() < 4; ++n) {
        roll.step(0.0);
        if (last_rate > 0 && roll.rate() <= 0) {
            peaks_t.push_back(n * kStep);
            peaks_v.push_back(roll.heel_rad());
        }
        last_rate = roll.rate();
    }
    ASSERT_EQ(peaks_t.size(), 4u);
    EXPECT_NEAR((peaks_t[3] - peaks_t[0]) / 3, period, 0.01 * period);
    const double decay = std::exp(-2 * M_PI * 0.05 / std::sqrt(1 - 0.05 * 0.05));
    EXPECT_NEAR(peaks_v[1] / peaks_v[0], decay, 0.02);
}

TEST(Roll, AKnockDownIsCountedOnceAndTheBoatComesBackUp) {
    Params p;
    Roll roll(p);
    // More than the righting moment can ever give: the mast goes into the water and stays.
    for (int k = 0; k < 5000; ++k)
        roll.step(1.5 * roll.righting());
    EXPECT_TRUE(roll.knocked_down());
    EXPECT_DOUBLE_EQ(roll.heel_deg(), p.knockdown_deg);
    EXPECT_EQ(roll.capsizes(), 1u);
    // The wind eases: it comes up and settles upright; lying there longer counted nothing more.
    for (int k = 0; k < 30000; ++k)
        roll.step(0.0);
    EXPECT_FALSE(roll.knocked_down());
    EXPECT_NEAR(roll.heel_deg(), 0.0, 0.5);
    EXPECT_EQ(roll.capsizes(), 1u);
    for (int k = 0; k < 5000; ++k)
        roll.step(-1.5 * roll.righting());
    EXPECT_DOUBLE_EQ(roll.heel_deg(), -p.knockdown_deg);
    EXPECT_EQ(roll.capsizes(), 2u);
}

TEST(Roll, TheAccelerometerFeelsTheRollsOwnMotion) {
    Params p;
    p.accel_height_m = 0.3;
    Roll roll(p);
    roll.step(roll.righting());  // a sharp moment from upright: angular acceleration, no rate yet
    const double alpha = roll.rate() / kStep;
    EXPECT_NEAR(roll.accelerometer().x, std::sin(roll.heel_rad()) - 0.3 * alpha / kGravity, 1e-9);
    EXPECT_LT(roll.accelerometer().x, 0.0);  // the sensor is thrown the other way first
    for (int k = 0; k < 300; ++k)
        roll.step(roll.righting() * 0.9);
    const double omega = roll.rate();
    EXPECT_NEAR(roll.accelerometer().z, std::cos(roll.heel_rad()) - 0.3 * omega * omega / kGravity,
                1e-9);
}

}  // namespace
}  // namespace world
