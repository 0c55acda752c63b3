// The wind vane's encoder, counted by TIM2 in encoder mode as the firmware sets it up.
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "Girouette.h"
#include "board/wind_vane.h"
#include "board_fixture.h"
#include "stm32f10x.h"

using board::Curve;
using vchip::Time;

namespace {

Time at_s(double s) {
    return static_cast<Time>(s * 1e12);
}

struct VaneCase {
    const char *what;
    Curve curve;
    double t_s;
    long position;  // counts from the index
};

class WindVaneTest : public BoardTest, public ::testing::WithParamInterface<VaneCase> {};

TEST_P(WindVaneTest, Tim2FollowsTheVaneCountForCount) {
    board::Scenario s;
    s.vane_deg = GetParam().curve;
    build(s);
    configEncoder(TIM2);  // counts from 0 at the vane's position now, which is the index
    idle_until(at_s(GetParam().t_s));
    const long p = board().vane().position();
    EXPECT_EQ(p, GetParam().position);
    EXPECT_EQ(TIM2->CNT, ((p % 1440) + 1440) % 1440) << "1440 counter states, one turn";
    EXPECT_EQ(chip().gpioa.level(8), p % 1440 == 0) << "the index";
}

const Curve kSwing({{0, 0}, {1, 90}, {2, -45}});
const Curve kTurns({{0, 0}, {4, 720}});
// A gust swings the vane 30 degrees in 10 us: 83 ns a count, which TIM2 still follows.
const Curve kGust({{0, 0}, {0.5, 0}, {0.50001, 30}});
INSTANTIATE_TEST_SUITE_P(Curves, WindVaneTest,
                         ::testing::Values(VaneCase{"half way up", kSwing, 0.5, 180},
                                           VaneCase{"at the top", kSwing, 1.0, 360},
                                           VaneCase{"on the way back", kSwing, 1.5, 90},
                                           VaneCase{"below the index", kSwing, 2.0, -180},
                                           VaneCase{"one turn", kTurns, 2.0, 1440},
                                           VaneCase{"two turns", kTurns, 4.0, 2880},
                                           VaneCase{"past a gust", kGust, 0.6, 120}),
                         [](const auto &info) {
                             std::string name = info.param.what;
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Each count changes where the curve crosses its half-count boundary, to the picosecond, with
// B lagging A on the way up; the index is high for exactly one count on each pass.
using VaneEdgeTest = BoardTest;

TEST_F(VaneEdgeTest, EdgesFallWhereTheCurveCrossesEachCount) {
    board::Scenario s;
    s.vane_deg = Curve({{0, 0}, {1, 90}, {2, 0}});
    build(s);
    configEncoder(TIM2);  // PA8 pulled up: the open-collector index reads high where it lets go
    std::vector<std::pair<Time, int>> index;
    chip().gpioa.watch(8, [&](bool level) { index.push_back({chip().now(), level}); });
    std::vector<int> phases;  // B:A after each edge
    const auto log = [&](bool) {
        phases.push_back(chip().gpioa.level(1) * 2 + chip().gpioa.level(0));
    };
    chip().gpioa.watch(0, log);
    chip().gpioa.watch(1, log);

    const Time count_100 = static_cast<Time>(std::ceil(99.5 / 4 / 90 * 1e12));
    idle_until(count_100 - 1);
    EXPECT_EQ(board().vane().position(), 99);
    idle_until(count_100);
    EXPECT_EQ(board().vane().position(), 100);
    EXPECT_EQ(std::vector<int>(phases.begin(), phases.begin() + 5),
              (std::vector<int>{1, 3, 2, 0, 1}));

    idle_until(at_s(2.5));
    EXPECT_EQ(board().vane().position(), 0);
    const Time leave = static_cast<Time>(std::ceil(0.5 / 4 / 90 * 1e12));
    const Time back = at_s(2.0 - 0.5 / 4 / 90);
    ASSERT_EQ(index.size(), 2u) << "low after the first count, high again on the way back";
    EXPECT_EQ(index[0].first, leave);
    EXPECT_FALSE(index[0].second);
    EXPECT_NEAR(static_cast<double>(index[1].first), static_cast<double>(back), 2.0);
    EXPECT_TRUE(index[1].second);
    EXPECT_EQ(phases.size(), 2u * 360u) << "one edge per count, up and back";
}

// A jump in no time is faster than any input can sample: TIM2 hears only the change of phases,
// in closed form whatever its size, while the shaft's count is the curve's.
struct JumpCase {
    double counts;  // the jump, from the index
    long tim2;      // what TIM2 counts of it
};

class VaneJumpTest : public BoardTest, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(VaneJumpTest, Tim2SeesOnlyThePhasesBeforeAndAfter) {
    board::Scenario s;
    s.vane_deg = Curve({{0, 0}, {0.5, 0}, {0.5, GetParam().counts / 4}});
    build(s);
    configEncoder(TIM2);
    std::vector<Time> edges;
    const auto log = [&](bool) { edges.push_back(chip().now()); };
    chip().gpioa.watch(0, log);
    chip().gpioa.watch(1, log);
    idle_until(at_s(1.0));
    const long p = board().vane().position();
    EXPECT_EQ(p, static_cast<long>(GetParam().counts));
    EXPECT_EQ(TIM2->CNT, ((GetParam().tim2 % 1440) + 1440) % 1440);
    EXPECT_EQ(chip().gpioa.level(8), p % 1440 == 0) << "the index";
    EXPECT_LE(edges.size(), 2u);
    for (const Time t : edges)
        EXPECT_EQ(t, at_s(0.5));
}

INSTANTIATE_TEST_SUITE_P(Jumps, VaneJumpTest,
                         ::testing::Values(JumpCase{1, 1}, JumpCase{2, 2}, JumpCase{3, -1},
                                           JumpCase{4, 0}, JumpCase{121, 1}, JumpCase{-2, -2},
                                           JumpCase{-3, 1}, JumpCase{1440, 0}, JumpCase{4e12, 0},
                                           JumpCase{-4e12 + 2, -2}),
                         [](const auto &info) {
                             const double c = info.param.counts;
                             return (c < 0 ? "down_" : "up_") +
                                    std::to_string(static_cast<long long>(std::fabs(c)));
                         });

// However fast the curve turns, the pins change at most once per period of TIM2's fastest clock,
// and the count is the curve's wherever the vane comes to rest.
TEST_F(VaneEdgeTest, AFastRampCostsOneEdgeAtMostPerSamplePeriod) {
    board::Scenario s;
    // Not a whole number of counts per sample period, or the samples would alias to one phase.
    s.vane_deg = Curve({{0, 0}, {0.001, 123456789012.3}, {0.002, 123456789012.3}, {0.003, 0.25}});
    build(s);
    size_t edges = 0;
    Time last = 0, closest = vchip::kNever;
    const auto log = [&](bool) {
        if (edges++ > 0 && chip().now() != last)
            closest = std::min(closest, chip().now() - last);
        last = chip().now();
    };
    chip().gpioa.watch(0, log);
    chip().gpioa.watch(1, log);
    idle_until(at_s(0.0015));
    EXPECT_EQ(board().vane().position(), 493827156049L);
    idle_until(at_s(0.004));
    EXPECT_EQ(board().vane().position(), 1);
    const double periods = 0.002 / (static_cast<double>(board::WindVane::kFinestEdge) * 1e-12);
    EXPECT_LE(static_cast<double>(edges), 2 * (periods + 2));
    EXPECT_GT(edges, 1000u) << "the pins still move while the shaft turns";
    EXPECT_GE(closest, board::WindVane::kFinestEdge);
}

}  // namespace
