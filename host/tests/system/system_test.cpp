// What a user of the boat relies on, seen from the devices: the link, the servo, the motor.
#include <cmath>

#include "board/motor_stage.h"
#include "board/sail_servo.h"
#include "system_fixture.h"

namespace {
constexpr double kTick4 = 23 / 72e6;  // TIM4 tick: the servo's compare step, in seconds
double servo_pulse_s(int duty_pct) {
    return (duty_pct * 65536 / 100) * kTick4;
}
const std::string kGreeting = "bonjour bateau\r\n";
}  // namespace

TEST_P(SystemTest, SilentUntilHomedThenGreetsOnceAndReportsEachPass) {
    board::Scenario s;
    s.duration_s = 0.8;
    s.vane_deg = board::Curve({{0.0, 10.0}, {0.3, 10.0}, {0.35, -1.0}});  // crosses the index
    run(s, {0.299});

    EXPECT_EQ(samples[0].tx_bytes, 0u);
    EXPECT_EQ(samples[0].servo_period_ms, 0.0);
    const auto &bytes = received();
    ASSERT_FALSE(bytes.empty());
    EXPECT_GT(vchip::to_seconds(bytes.front().start), 0.3);
    const std::string text = received_text();
    ASSERT_EQ(text.substr(0, kGreeting.size()), kGreeting);
    EXPECT_EQ(text.find(kGreeting, 1), std::string::npos);
    const std::string line = "Tension de la pile : 12V\r\n";
    const std::string rest = text.substr(kGreeting.size());
    const size_t lines = rest.size() / line.size();
    ASSERT_GE(lines, 10u);
    for (size_t k = 0; k < lines; ++k)
        EXPECT_EQ(rest.substr(k * line.size(), line.size()), line);
}

// A vane that never comes by its index keeps the firmware homing to the end: no byte, no pulse.
TEST_P(SystemTest, NeverHomedStaysSilentToTheEnd) {
    board::Scenario s;
    s.duration_s = 2.0;
    s.vane_deg = board::Curve({{0.0, 30.0}, {2.0, 90.0}});
    run(s, {1.99});
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(samples[0].tx_bytes, 0u);
    EXPECT_EQ(samples[0].servo_period_ms, 0.0);
    EXPECT_GT(samples[0].tim2_cnt, 0);  // the encoder counted all the same
}

TEST_P(SystemTest, OnePassPerBatteryLineAtTheLinesPace) {
    board::Scenario s;
    s.duration_s = 1.0;
    s.battery_v = board::Curve({{0.0, 6.5}});  // "6V": a 25-character line
    run(s);
    const std::vector<double> starts = line_starts("Tension de la pile : 6V\r\n");
    ASSERT_GE(starts.size(), 30u);
    const double line_s = 25 * 10 / 9600.0;
    for (size_t k = 2; k < starts.size(); ++k) {
        EXPECT_NEAR(starts[k] - starts[k - 1], line_s, line_s * 0.005) << "line " << k;
    }
}

TEST_P(SystemTest, BatteryLineScalesThirteenVoltsToFullScale) {
    const std::pair<double, const char *> cases[] = {
        {0.0, "0V"}, {6.5, "6V"}, {12.6, "12V"}, {13.0, "13V"}, {14.0, "13V"}};
    std::vector<std::pair<double, double>> points;
    for (size_t k = 0; k < std::size(cases); ++k) {
        points.emplace_back(0.2 * static_cast<double>(k), cases[k].first);
        points.emplace_back(0.2 * static_cast<double>(k + 1), cases[k].first);
    }
    board::Scenario s;
    s.duration_s = 0.2 * std::size(cases);
    s.battery_v = board::Curve(points);
    run(s);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string line = std::string("Tension de la pile : ") + cases[k].second + "\r\n";
        const std::vector<double> starts = line_starts(line);
        const bool inside = std::any_of(starts.begin(), starts.end(), [&](double t) {
            return t > 0.2 * static_cast<double>(k) + 0.05 && t < 0.2 * static_cast<double>(k + 1);
        });
        EXPECT_TRUE(inside) << cases[k].first << " V";
    }
}

// The vane held at each count of the wind table; the servo pulse follows the sail law.
TEST_P(SystemTest, ServoPulseFollowsTheWindLaw) {
    struct Row {
        int count, wind, sail, duty;
    };
    const Row table[] = {{0, 0, 0, 5},      {3, 0, 0, 5},       {4, 1, 0, 5},
                         {8, 2, 0, 5},      {172, 43, 0, 5},    {180, 45, 0, 5},
                         {184, 46, 0, 5},   {188, 47, 1, 5},    {240, 60, 10, 5},
                         {284, 71, 17, 5},  {288, 72, 18, 6},   {360, 90, 30, 6},
                         {396, 99, 36, 7},  {504, 126, 54, 8},  {540, 135, 60, 8},
                         {612, 153, 72, 9}, {720, 180, 90, 10}, {723, 180, 90, 10},
                         {724, 179, 89, 9}, {1080, 90, 30, 6},  {1437, 1, 0, 5}};
    const double hold = 0.15;
    std::vector<double> degrees, times;
    for (size_t k = 0; k < std::size(table); ++k) {
        degrees.push_back(table[k].count / 4.0);
        times.push_back(hold * static_cast<double>(k + 1) - 0.001);
    }
    board::Scenario s;
    s.duration_s = hold * std::size(table);
    s.vane_deg = steps(degrees, hold);
    run(s, times);
    ASSERT_EQ(samples.size(), std::size(table));
    for (size_t k = 0; k < std::size(table); ++k) {
        const board::Observation &o = samples[k];
        EXPECT_EQ(o.tim2_cnt, table[k].count) << "row " << k;
        EXPECT_EQ(o.wind_deg, table[k].wind) << "count " << table[k].count;
        EXPECT_EQ(o.sail_deg, table[k].sail) << "count " << table[k].count;
        EXPECT_NEAR(o.servo_pulse_ms, servo_pulse_s(table[k].duty) * 1e3, 1e-4)
            << "count " << table[k].count;
        EXPECT_NEAR(o.servo_period_ms, 65536 * kTick4 * 1e3, 1e-4);
    }
}

// Heel from the start: the fill keeps the sail trimmed for nine passes, then it goes.
TEST_P(SystemTest, LetsTheSailGoOnlyOnceTheWindowHoldsReadings) {
    board::Scenario s;
    s.duration_s = 0.8;
    s.vane_deg = kHomeThenBeamReach;           // sail 60: 8 %
    s.heel_deg = board::Curve({{0.0, 80.0}});  // Z well below the threshold
    std::vector<double> times;
    for (double t = 0.005; t < s.duration_s; t += 0.005)
        times.push_back(t);
    run(s, times);

    const std::vector<double> lines = line_starts("Tension de la pile : 12V\r\n");
    ASSERT_GE(lines.size(), 12u);
    // Line k goes out at the end of pass k + 1, just after that pass's heel check.
    const double tenth_check = lines[9];
    bool trimmed_before = false, released_after = false;
    for (const auto &o : samples) {
        if (o.t_s < tenth_check) {
            EXPECT_TRUE(o.servo_pulse_ms == 0.0 ||
                        std::fabs(o.servo_pulse_ms - servo_pulse_s(8) * 1e3) < 1e-4)
                << "at " << o.t_s << " s: " << o.servo_pulse_ms << " ms";
            trimmed_before = trimmed_before || o.servo_pulse_ms > 0;
        } else if (o.t_s > tenth_check + 0.05) {
            EXPECT_NEAR(o.servo_pulse_ms, servo_pulse_s(5) * 1e3, 1e-4) << "at " << o.t_s << " s";
            released_after = true;
        }
    }
    EXPECT_TRUE(trimmed_before);
    EXPECT_TRUE(released_after);
}

TEST_P(SystemTest, HeelReleasesTheSailAndRecoveryTrimsItAgain) {
    board::Scenario s;
    s.duration_s = 3.0;
    s.vane_deg = kHomeThenBeamReach;
    s.heel_deg = board::Curve({{0.0, 0.0}, {1.0, 0.0}, {1.2, 75.0}, {1.8, 75.0}, {2.0, 10.0}});
    run(s, {0.9, 1.7, 2.9});
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_GT(samples[0].moy, 4112u);
    EXPECT_NEAR(samples[0].servo_pulse_ms, servo_pulse_s(8) * 1e3, 1e-4);
    EXPECT_LT(samples[1].moy, 4112u);
    EXPECT_NEAR(samples[1].servo_pulse_ms, servo_pulse_s(5) * 1e3, 1e-4);
    EXPECT_GT(samples[2].moy, 4112u);
    EXPECT_NEAR(samples[2].servo_pulse_ms, servo_pulse_s(8) * 1e3, 1e-4);
}

// The byte table of the turntable motor, one byte every 100 ms, each observed before the next.
TEST_P(SystemTest, SteeringBytesDriveDirectionAndSpeed) {
    struct Row {
        int byte;
        int dir;
        double duty_pct;
    };
    const Row table[] = {{0x00, 1, 0.0},   {0x01, 1, 0.625}, {0x32, 1, 50.0},
                         {0x64, 1, 100.0}, {0x7F, 1, 100.0}, {0xFF, 0, 0.625},
                         {0xCE, 0, 50.0},  {0x9C, 0, 100.0}, {0x80, 0, 100.0}};
    board::Scenario s;
    s.duration_s = 0.2 + 0.1 * std::size(table);
    s.serial_in.push_back({0.008, {0x64}});  // during the greeting: ignored
    std::vector<double> times = {0.19};
    for (size_t k = 0; k < std::size(table); ++k) {
        s.serial_in.push_back(
            {0.2 + 0.1 * static_cast<double>(k), {static_cast<uint8_t>(table[k].byte)}});
        times.push_back(0.29 + 0.1 * static_cast<double>(k));
    }
    run(s, times);
    ASSERT_EQ(samples.size(), std::size(table) + 1);
    EXPECT_EQ(samples[0].motor_dir, 0);
    EXPECT_EQ(samples[0].motor_duty_pct, 0.0);
    for (size_t k = 0; k < std::size(table); ++k) {
        const board::Observation &o = samples[k + 1];
        EXPECT_EQ(o.motor_dir, table[k].dir) << "byte " << table[k].byte;
        EXPECT_NEAR(o.motor_duty_pct, table[k].duty_pct, 1e-6) << "byte " << table[k].byte;
        const bool constant = table[k].duty_pct == 0.0 || table[k].duty_pct == 100.0;
        EXPECT_NEAR(o.motor_freq_hz, constant ? 0.0 : 25000.0, 1e-3) << "byte " << table[k].byte;
    }
}

// Without its crystal the chip runs on at 8 MHz: every rate nine times lower, and the peer's
// 9600-baud receiver makes nothing of the boat's line.
TEST_P(SystemTest, DeadCrystalSlowsEverythingNineTimes) {
    board::Scenario s;
    s.duration_s = 1.5;
    s.crystal_ok = false;
    // On the index until the crystal's time-out is over and the firmware homes.
    s.vane_deg = board::Curve({{0.0, 0.0}, {0.3, 0.0}, {0.32, 135.0}});
    run(s, {1.4});
    EXPECT_NEAR(samples[0].servo_period_ms, 9 * 65536 * kTick4 * 1e3, 1e-3);
    EXPECT_NEAR(samples[0].servo_pulse_ms, 9 * servo_pulse_s(8) * 1e3, 1e-3);
    const std::string text = received_text();
    EXPECT_EQ(text.find("bonjour"), std::string::npos);
    EXPECT_EQ(text.find("Tension"), std::string::npos);
    const auto &bytes = received();
    EXPECT_TRUE(
        std::any_of(bytes.begin(), bytes.end(), [](const auto &b) { return b.framing_error; }));
}

// With no accelerometer MISO reads its pull-up: every Z is 0xFFFF, a negative reading, so the
// window empties to 0 and the sail is let go: the safe side.
TEST_P(SystemTest, AbsentAccelerometerLetsTheSailGo) {
    board::Scenario s;
    s.duration_s = 1.0;
    s.accelerometer_present = false;
    s.vane_deg = kHomeThenBeamReach;
    run(s, {0.9});
    EXPECT_EQ(samples[0].moy, 0u);
    EXPECT_EQ(samples[0].sail_deg, 60);
    EXPECT_NEAR(samples[0].servo_pulse_ms, servo_pulse_s(5) * 1e3, 1e-4);
    EXPECT_NE(received_text().find(kGreeting), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, SystemTest, ::testing::ValuesIn(all_builds()), build_name);

// The terminal's scenario: the boat homes and reports, and nothing but what is typed reaches it.
TEST_P(SystemTest, PtyScenarioHomesAtOnceAndSendsTheBoatNothing) {
    board::Scenario s = board::pty_scenario();
    EXPECT_EQ(s.duration_s, vchip::to_seconds(vchip::kMaxTime));
    EXPECT_TRUE(s.serial_in.empty());
    s.duration_s = 1.0;
    run(s, {0.99});
    const std::string text = received_text();
    ASSERT_EQ(text.substr(0, kGreeting.size()), kGreeting);
    EXPECT_NE(text.find("Tension de la pile : "), std::string::npos);
    EXPECT_EQ(samples[0].motor_duty_pct, 0.0) << "no byte came to steer the motor";
    EXPECT_GT(samples[0].servo_period_ms, 0.0) << "homed: the servo is driven";
}
