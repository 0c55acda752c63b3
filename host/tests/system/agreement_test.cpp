// The host build and the image agree: the same bytes on the link, and the same observations
// within one loop pass, on the same scenario.
#include <cmath>

#include "board/serial_peer.h"
#include "system_fixture.h"

namespace {
struct Run {
    std::string link;
    std::vector<board::Observation> rows;
};

Run sail(const board::Scenario &scenario, Build build) {
    board::Board b(scenario, 7);
    const PeerRecorder link(b.peer());
    auto runner = boatsim::make_runner(b, build == Build::Image ? image_path() : "");
    Run run;
    vchip::Event sample(b.chip().scheduler, [&] {
        run.rows.push_back(b.observe(*runner));
        sample.schedule_in(10 * vchip::kMs);
    });
    sample.schedule_at(0);
    runner->run(static_cast<vchip::Time>(scenario.duration_s * 1e12));
    EXPECT_TRUE(b.chip().findings.empty()) << b.chip().findings.report();
    for (const auto &byte : link.received)
        run.link += static_cast<char>(byte.byte);
    return run;
}

bool same_state(const board::Observation &a, const board::Observation &b) {
    return a.wind_deg == b.wind_deg && a.sail_deg == b.sail_deg && a.moy == b.moy &&
           std::fabs(a.servo_pulse_ms - b.servo_pulse_ms) < 1e-6 &&
           std::fabs(a.servo_period_ms - b.servo_period_ms) < 1e-6 && a.motor_dir == b.motor_dir &&
           std::fabs(a.motor_duty_pct - b.motor_duty_pct) < 1e-6;
}

void expect_agreement(board::Scenario scenario) {
    if (image_path().empty())
        GTEST_SKIP() << "the image was not built";
    // The loop's globals are SRAM until the image's start-up clears them, and the first rows
    // come before that; the host build's start zeroed. Both start from zeros here.
    scenario.sram_random_at_reset = false;
    const Run host = sail(scenario, Build::Host);
    const Run image = sail(scenario, Build::Image);
    EXPECT_EQ(host.link, image.link);
    ASSERT_EQ(host.rows.size(), image.rows.size());
    // A row of one build matches a row of the other no more than one pass (26 ms) away.
    constexpr int kPassRows = 3;
    int exact = 0;
    for (size_t k = 0; k < host.rows.size(); ++k) {
        bool found = false;
        for (int d = -kPassRows; d <= kPassRows && !found; ++d) {
            const long j = static_cast<long>(k) + d;
            if (j >= 0 && j < static_cast<long>(image.rows.size())) {
                found = same_state(host.rows[k], image.rows[static_cast<size_t>(j)]);
            }
        }
        exact += same_state(host.rows[k], image.rows[k]) ? 1 : 0;
        EXPECT_TRUE(found) << "no image row within a pass of the host's at " << host.rows[k].t_s
                           << " s";
    }
    EXPECT_GT(exact, static_cast<int>(host.rows.size() * 9 / 10));
}
}  // namespace

TEST(AgreementTest, DemoScenario) {
    expect_agreement(board::demo_scenario());
}

TEST(AgreementTest, NoisyHeelWithSteering) {
    board::Scenario s = board::demo_scenario();
    s.duration_s = 4.0;
    s.accel_noise_counts = 40;
    s.heel_deg = board::Curve({{0.0, 0.0}, {1.0, 70.0}, {2.0, 70.0}, {2.5, 5.0}});
    s.serial_in = {{0.5, {0x10, 0x90, 0x7F}}, {1.5, {0xC0}}, {3.0, {0x00}}};
    expect_agreement(s);
}

TEST(AgreementTest, DeadCrystal) {
    board::Scenario s = board::demo_scenario();
    s.duration_s = 3.0;
    s.crystal_ok = false;
    expect_agreement(s);
}
