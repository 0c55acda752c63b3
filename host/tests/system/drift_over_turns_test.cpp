// The boat turns round on its turntable while the vane holds into the wind: however many whole
// turns the vane makes on the hull, either way, the same wind must read the same angle and trim
// the same sail. A counter with one state too many or too few would lose a count a turn.
#include <cstdlib>
#include <string>
#include <tuple>

#include "system_fixture.h"

namespace {
constexpr double kTurnsPerSecond = 20.0;  // fast, to keep the runs short: TIM2 counts every edge
constexpr double kWindDeg = 60.0;         // 240 counts from the index: wind 60, sail 10
constexpr double kTurnFrom = 0.5;         // seconds: homed, and the loop trims for the wind

// On the index while the firmware homes, then the wind at 60 degrees; `turns` whole turns of the
// vane (negative: towards negative counts) from kTurnFrom, and back at rest on the same wind.
board::Scenario turning(int turns, double *sample_after) {
    const double end = kTurnFrom + std::abs(turns) / kTurnsPerSecond;
    board::Scenario s;
    s.duration_s = end + 0.2;
    s.vane_deg = board::Curve({{0.0, 0.0},
                               {0.010, 0.0},
                               {0.012, kWindDeg},
                               {kTurnFrom, kWindDeg},
                               {end, kWindDeg + 360.0 * turns}});
    *sample_after = end + 0.15;  // a few loop passes after the vane came to rest
    return s;
}
}  // namespace

class DriftOverTurnsTest : public SystemRun,
                           public ::testing::WithParamInterface<std::tuple<Build, int>> {
  protected:
    Build build() const override { return std::get<0>(GetParam()); }
};

TEST_P(DriftOverTurnsTest, SameWindSameReadingAfterWholeTurns) {
    const int turns = std::get<1>(GetParam());
    double after = 0;
    const board::Scenario s = turning(turns, &after);
    run(s, {kTurnFrom - 0.05, after});
    ASSERT_EQ(samples.size(), 2u);
    const board::Observation &before = samples[0], &now = samples[1];
    EXPECT_DOUBLE_EQ(now.vane_deg, kWindDeg + 360.0 * turns) << "the vane turned as scripted";
    EXPECT_EQ(before.tim2_cnt, 240);
    EXPECT_EQ(before.wind_deg, 60);
    EXPECT_EQ(now.tim2_cnt, before.tim2_cnt) << turns << " turns";
    EXPECT_EQ(now.wind_deg, before.wind_deg) << turns << " turns";
    EXPECT_EQ(now.sail_deg, before.sail_deg) << turns << " turns";
    EXPECT_NEAR(now.servo_pulse_ms, before.servo_pulse_ms, 1e-6) << "the sail trimmed as before";
}

// One turn shows a single lost count, 100 a wind 25 degrees off, 720 half the counter's range
// (60 degrees read as 120); after 1439 or 1441 turns a counter of that many states would be back
// on its count, which the other cases catch.
INSTANTIATE_TEST_SUITE_P(BuildsAndTurns, DriftOverTurnsTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::Values(1, -1, 10, -10, 100, -100, 720, -720,
                                                              1439, 1441)),
                         [](const auto &info) {
                             const int turns = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param) == Build::Host ? "HostBuild"
                                                                                       : "Image") +
                                    (turns < 0 ? "Down" : "Up") + std::to_string(std::abs(turns));
                         });
