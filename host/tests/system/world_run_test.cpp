// The firmware in the world, on both builds: a hand turns the vane through its index and the
// firmware homes, the sail law trims the sheet, the boat heels to leeward, and steering turns it.
#include <algorithm>
#include <cmath>

#include "system_fixture.h"

namespace {

board::Scenario world_scenario(double duration_s, double from_deg, double mps) {
    board::Scenario s;
    s.duration_s = duration_s;
    board::WorldSetup w;
    w.wind_from_deg = {{0.0, from_deg}};
    w.wind_mps = {{0.0, mps}};
    s.world = w;
    return s;
}

class WorldRun : public SystemTest {};

TEST_P(WorldRun, TheHandHomesTheVaneAndTheSailHeelsTheBoatToLeeward) {
    const board::Scenario s = world_scenario(8.0, 45.0, 6.0);
    run(s, {6.0, 7.0, 8.0});
    const std::vector<double> greeting = line_starts("bonjour bateau\r\n");
    ASSERT_EQ(greeting.size(), 1u);
    EXPECT_LT(greeting[0], 1.0);  // the hand crossed the index within the first second
    for (const board::Observation &o : samples) {
        ASSERT_TRUE(o.world.has_value());
        // The vane stands in the apparent wind, read from its index (from astern).
        EXPECT_NEAR(std::fmod(o.vane_deg + 720.0, 360.0), 45.0 + 180.0, 3.0) << o.t_s;
        EXPECT_NEAR(o.wind_deg.value_or(-1), 135, 3) << o.t_s;
        // Close-hauled: the law sheets in to its 8 % position, and the wind from starboard
        // heels the boat to port.
        EXPECT_NEAR(o.servo_pulse_ms, 0.08 * 1000.0 / 47.77, 0.01) << o.t_s;
        EXPECT_LT(o.world->boom_deg, -20.0);
        EXPECT_LT(o.heel_deg, -10.0);
        EXPECT_GT(o.heel_deg, -50.0);
        EXPECT_EQ(o.world->capsizes, 0u);
    }
}

TEST_P(WorldRun, SteeringTurnsTheBoatTheWayAndAtTheRateItIsSteered) {
    board::Scenario s = world_scenario(12.0, 0.0, 4.0);
    s.serial_in = {{1.5, {60}}, {6.5, {static_cast<uint8_t>(-60)}}};
    run(s, {5.0, 6.0, 11.0, 12.0});
    ASSERT_EQ(samples.size(), 4u);
    // 60 % of the turntable's 90 deg/s, once the lags have settled: clockwise, then back.
    const double cw = (samples[1].world->heading_deg - samples[0].world->heading_deg) / 1.0;
    const double ccw = (samples[3].world->heading_deg - samples[2].world->heading_deg) / 1.0;
    EXPECT_NEAR(cw, 54.0, 0.5);
    EXPECT_NEAR(ccw, -54.0, 0.5);
    // The apparent wind went round with the boat.
    for (const board::Observation &o : samples) {
        const double awa = std::remainder(0.0 - o.world->heading_deg, 360.0);
        EXPECT_NEAR(std::remainder(o.world->awa_deg - awa, 360.0), 0.0, 0.5);
    }
}

// Above the guard's limit the boat heels past 60 degrees, the firmware lets the sail go, the boat
// comes back up, and the law sheets in again: a cycle of about a second. Without the release
// the same wind holds the boat steady at 58 degrees.
TEST_P(WorldRun, AboveTheLimitTheReleaseLetsTheBoatUpAndTheRetrimHeelsItAgain) {
    const board::Scenario s = world_scenario(20.0, 90.0, 17.0);
    std::vector<double> times;
    for (double t = 10.0; t < 20.0; t += 0.02)
        times.push_back(t);
    run(s, times);
    int releases = 0, recoveries = 0;
    bool released = false, down = false;
    double deepest = 0;
    for (const board::Observation &o : samples) {
        const bool now_released =
            o.servo_pulse_ms > 0 && o.servo_pulse_ms < 1.1 && o.sail_deg.value_or(0) >= 18;
        releases += now_released && !released;
        released = now_released;
        deepest = std::max(deepest, std::fabs(o.heel_deg));
        if (std::fabs(o.heel_deg) > 60)
            down = true;
        if (down && std::fabs(o.heel_deg) < 40) {
            ++recoveries;
            down = false;
        }
    }
    EXPECT_GE(releases, 7);
    EXPECT_LE(releases, 12);
    EXPECT_GE(recoveries, 7);
    EXPECT_LT(deepest, 90.0);
    EXPECT_EQ(samples.back().world->capsizes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, WorldRun, ::testing::ValuesIn(all_builds()), build_name);

}  // namespace
