// Start-up as a board lives it: crystals that take their time and an accelerometer whose first
// sample comes late.
#include <tuple>

#include "servo_pulses.h"
#include "system_fixture.h"

class BoatStartupTest : public SystemTest {};

// One firmware run per process, as after a reset: each case is a test of its own.
template <typename Case>
class SystemCaseTest : public SystemRun,
                       public ::testing::WithParamInterface<std::tuple<Build, Case>> {
  protected:
    Build build() const override { return std::get<0>(this->GetParam()); }
    const Case &param() const { return std::get<1>(this->GetParam()); }
};

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<std::tuple<Build, Case>> &info) {
    return std::string(std::get<0>(info.param) == Build::Host ? "HostBuild" : "Image") + "_" +
           std::get<1>(info.param).name;
}

struct CrystalCase {
    const char *name;
    double startup_ms;
    bool dead;
    double slowdown;
};
void PrintTo(const CrystalCase &c, std::ostream *os) {
    *os << c.name;
}

class BoatCrystalTest : public SystemCaseTest<CrystalCase> {};

// The crystal is waited for in time, not in polls: slow ones still give 72 MHz, and only one
// slower than the time-out, or dead, leaves the chip on its 8 MHz HSI.
TEST_P(BoatCrystalTest, StartUpTimeDecidesTheClock) {
    const CrystalCase &c = param();
    board::Scenario s;
    s.duration_s = 2.0;
    s.crystal_startup_ms = c.startup_ms;
    s.crystal_ok = !c.dead;
    // On the index until the slowest crystal's time-out is well over.
    s.vane_deg = board::Curve({{0.0, 0.0}, {0.4, 0.0}, {0.45, 135.0}});
    run(s, {1.95});
    EXPECT_NEAR(samples[0].servo_period_ms, c.slowdown * kServoPeriodS * 1e3, 1e-4);
}

const CrystalCase kCrystals[] = {{"Instant", 0.0, false, 1},        {"Typical2ms", 2.0, false, 1},
                                 {"Slow20ms", 20.0, false, 1},      {"Slow100ms", 100.0, false, 1},
                                 {"TooSlow300ms", 300.0, false, 9}, {"Dead", 2.0, true, 9}};
INSTANTIATE_TEST_SUITE_P(Builds, BoatCrystalTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(kCrystals)),
                         case_name<CrystalCase>);

struct HeelCase {
    const char *name;
    double heel_deg;
    bool released;
};
void PrintTo(const HeelCase &c, std::ostream *os) {
    *os << c.name;
}

class BoatHeelTest : public SystemCaseTest<HeelCase> {};

// Steady heel from reset: the first reading is a real sample, not the zero of a device still
// starting, so a boat below the limit keeps its sail and one beyond it loses it.
TEST_P(BoatHeelTest, ReleasesOnlyBeyondTheLimit) {
    const HeelCase &c = param();
    board::Scenario s;
    s.duration_s = 1.0;
    s.vane_deg = kHomeThenBeamReach;
    s.heel_deg = board::Curve({{0.0, c.heel_deg}});
    PulseLog log;
    run(s, {}, [&log](board::Board &b) { log.wire(b); });
    ASSERT_GT(log.pulses.size(), 20u);
    const bool any_release = std::any_of(log.pulses.begin(), log.pulses.end(),
                                         [](const Pulse &p) { return is_pulse(p, 5); });
    EXPECT_EQ(any_release, c.released);
    if (!c.released) {
        for (const Pulse &p : log.pulses)
            EXPECT_TRUE(is_pulse(p, 8)) << "at " << p.rise_s << " s: " << p.high_s << " s";
    }
}

const HeelCase kHeels[] = {{"Below57", 57.0, false}, {"Beyond70", 70.0, true}};
INSTANTIATE_TEST_SUITE_P(Builds, BoatHeelTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::ValuesIn(kHeels)),
                         case_name<HeelCase>);

// Bytes that arrive while initAccelo waits for the first sample steer the motor at once.
TEST_P(BoatStartupTest, SteeringIsObeyedWhileTheAccelerometerStarts) {
    board::Scenario s;
    s.duration_s = 0.2;
    s.vane_deg = kHomeThenBeamReach;
    // Greeting from about 2.3 ms to 19 ms; the wait for the first sample then lasts 11 ms.
    const double byte_at = 0.0205;
    s.serial_in.push_back({byte_at, {0x32}});
    run(s, {0.05});
    const auto &received = SystemRun::received();
    const std::string text = received_text();
    const size_t first_line = text.find("Tension");
    ASSERT_NE(first_line, std::string::npos);
    const double byte_done = byte_at + 10 / 9600.0;
    ASSERT_LT(vchip::to_seconds(received[15].start) + 10 / 9600.0, byte_done)
        << "the byte must land after the greeting";
    ASSERT_GT(vchip::to_seconds(received[first_line].start), byte_done + 1e-3)
        << "the byte must land before the first pass";
    EXPECT_EQ(samples[0].motor_dir, 1);
    EXPECT_NEAR(samples[0].motor_duty_pct, 50.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Builds, BoatStartupTest, ::testing::ValuesIn(all_builds()), build_name);
