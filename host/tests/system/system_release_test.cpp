// While the sail is let go every servo period carries the release pulse: the wind's pulse, written
// first in each pass, never reaches the servo, wherever TIM4's update falls in the pass.
#include <filesystem>

#include "servo_pulses.h"
#include "system_fixture.h"

class ReleaseTest : public SystemTest {
  protected:
    // Runs the scenario and checks every pulse from one period after the average drops below the
    // threshold until it comes back; returns how many were checked.
    size_t expect_only_release_pulses_while_heeled(const board::Scenario &s) {
        std::vector<double> times;
        for (double t = 0.0005; t < s.duration_s; t += 0.0005)
            times.push_back(t);
        PulseLog log;
        run(s, times, [&log](board::Board &b) { log.wire(b); });

        // Stretches of the run with the average below the threshold, to half a millisecond.
        std::vector<std::pair<double, double>> heeled;
        for (size_t k = 1; k < samples.size(); ++k) {
            const bool below = samples[k].moy < kReleaseThreshold;
            if (below && samples[k - 1].moy >= kReleaseThreshold)
                heeled.push_back({samples[k].t_s, s.duration_s});
            if (!below && samples[k - 1].moy < kReleaseThreshold && !heeled.empty())
                heeled.back().second = samples[k].t_s;
        }
        EXPECT_FALSE(heeled.empty());
        size_t checked = 0;
        for (const auto &[down, up] : heeled) {
            for (const Pulse &p : log.pulses) {
                if (p.rise_s >= down + kServoPeriodS + 0.0005 && p.rise_s < up - 0.0005) {
                    EXPECT_TRUE(is_pulse(p, 5)) << "at " << p.rise_s << " s: " << p.high_s << " s";
                    ++checked;
                }
            }
        }
        return checked;
    }
};

TEST_P(ReleaseTest, CapsizeCarriesOnlyReleasePulses) {
    const auto path = std::filesystem::path(ORVANEL_SCENARIOS_DIR) / "capsize.json";
    EXPECT_GT(expect_only_release_pulses_while_heeled(board::load_scenario(path.string())), 40u);
}

// Long enough for the pass (26 ms) to slide across the servo period (20.9 ms) many times, so that
// the update lands between the two writes of some passes.
TEST_P(ReleaseTest, LongHeelCarriesOnlyReleasePulses) {
    board::Scenario s;
    s.duration_s = 12.0;
    s.vane_deg = kHomeThenBeamReach;  // sail 60: 8 %, far from the release pulse
    s.heel_deg = board::Curve({{0.0, 0.0}, {1.0, 0.0}, {1.2, 100.0}, {11.0, 100.0}, {11.2, 0.0}});
    EXPECT_GT(expect_only_release_pulses_while_heeled(s), 400u);
}

INSTANTIATE_TEST_SUITE_P(Builds, ReleaseTest, ::testing::ValuesIn(all_builds()), build_name);
