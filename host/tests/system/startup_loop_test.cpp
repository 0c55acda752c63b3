// The firmware as a whole, from reset: start-up order, silence until homing, the heel window's
// arithmetic and the loop's pace.
#include <algorithm>

#include "firmware_run.h"
#include "pwm_probe.h"

namespace {
constexpr uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
constexpr uint32_t kTim4Ccr3 = kTim4 + 0x3C;
constexpr uint32_t kGpioaIdr = 0x40010808;
constexpr uint32_t kAdc2 = 0x40012800, kSpi1 = 0x40013000, kUsart1 = 0x40013800;
constexpr uint32_t kUsart1Dr = kUsart1 + 0x04, kUsart1Cr1 = kUsart1 + 0x0C;
constexpr uint32_t kSpi1Dr = kSpi1 + 0x0C;
constexpr uint16_t kServoZeroCompare = 3276;  // 5 %: the sail let go

bool in_block(uint32_t address, uint32_t base) {
    return address - base < 0x400;
}
}  // namespace

class StartupTest : public FirmwareTest {
  protected:
    // Position in the log of the first access that matches, or the log's size if none does.
    template <typename Match>
    size_t first(Match match) const {
        const auto it = std::find_if(log.list.begin(), log.list.end(), match);
        return static_cast<size_t>(it - log.list.begin());
    }
    size_t first_in(uint32_t base) const {
        return first([base](const Access &a) { return in_block(a.address, base); });
    }
    int writes_to(uint32_t address) const {
        return static_cast<int>(
            std::count_if(log.list.begin(), log.list.end(),
                          [address](const Access &a) { return a.write && a.address == address; }));
    }
};

TEST_F(StartupTest, BringsThePeripheralsUpInOrderAndEachOnce) {
    index_high_at(1 * kMs);
    run_until(100 * kMs);

    const size_t steps[] = {
        first_in(kTim4),                                                // servo
        first_in(kTim2),                                                // encoder
        first([](const Access &a) { return a.address == kGpioaIdr; }),  // homing
        first_in(kUsart1),                                              // serial port
        first_in(kAdc2),                                                // battery
        first([](const Access &a) {                                     // receive on
            return a.write && a.address == kUsart1Cr1 && (a.value & 0x20);
        }),
        first([](const Access &a) { return a.write && a.address == kUsart1Dr; }),  // greeting
        first_in(kTim3),                                                           // motor
        first_in(kSpi1),                                                           // accelerometer
        first([](const Access &a) { return a.write && a.address == kTim4Ccr3; }),  // the loop
    };
    for (size_t k = 1; k < std::size(steps); ++k) {
        EXPECT_LT(steps[k - 1], steps[k]) << "start-up step " << k;
    }
    EXPECT_LT(steps[std::size(steps) - 1], log.list.size());
    EXPECT_EQ(writes_to(kUsart1 + 0x08), 1);  // BRR
    EXPECT_EQ(writes_to(kTim4 + 0x28), 1);    // servo PSC
    EXPECT_EQ(writes_to(kTim3 + 0x28), 1);    // motor PSC
    EXPECT_EQ(writes_to(kAdc2 + 0x34), 1);    // SQR3
    EXPECT_EQ(accelerometer.writes,
              (std::vector<std::pair<int, uint8_t>>{{0x31, 0x0D}, {0x2D, 0x08}}));
}

TEST_F(StartupTest, IsSilentUntilHomedThenGreetsOnceAndReportsEveryPass) {
    index_high_at(200 * kMs);
    bool silent = false, no_pulse = false;
    vchip::Event just_before{chip.scheduler, [&] {
                                 silent = usart1_sent.frames.empty();
                                 no_pulse = !chip.gpiob.level(8) &&
                                            chip.gpiob.next_change(8) == vchip::kNever;
                             }};
    just_before.schedule_at(199 * kMs);
    run_until(400 * kMs);
    EXPECT_TRUE(silent);
    EXPECT_TRUE(no_pulse);

    const std::string text = text_sent();
    const std::string greeting = "bonjour bateau\r\n";
    const std::string line = "Tension de la pile : 12V\r\n";
    ASSERT_EQ(text.substr(0, greeting.size()), greeting);
    EXPECT_GE(usart1_sent.frames.front().start, 200 * kMs);
    EXPECT_EQ(text.find(greeting, 1), std::string::npos);
    const size_t passes = accelerometer.moy_at_burst.size();
    ASSERT_GE(passes, 5u);
    // One whole line per finished pass, the last pass's maybe still going out.
    std::string expected = greeting;
    for (size_t k = 0; k + 1 < passes; ++k)
        expected += line;
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_LE(text.size(), expected.size() + line.size());
}

TEST_F(StartupTest, PassLastsOneBatteryLineOnTheWire) {
    chip.gpioa.set_voltage(2, 3.3 * 6.5 / 13.0);  // "6V": a 25-character line
    index_high_at(1 * kMs);
    run_until(500 * kMs);
    std::vector<vchip::Time> bursts;
    for (const auto &a : log.list) {
        if (a.write && a.address == kSpi1Dr && a.value == 0xF2)
            bursts.push_back(a.time);
    }
    ASSERT_GE(bursts.size(), 10u);
    const double line_time = 25 * 10 / 9600.0;
    for (size_t k = 5; k < bursts.size(); ++k) {  // once the line runs back to back
        const double period = vchip::to_seconds(bursts[k] - bursts[k - 1]);
        EXPECT_NEAR(period, line_time, line_time * 0.005) << "pass " << k;
    }
}

// Z readings in, per-pass average and release out: the window of ten, its fill and its threshold.
struct WindowCase {
    const char *name;
    std::vector<uint16_t> z;    // one reading per pass, from the first
    std::vector<uint32_t> moy;  // expected average after each pass (prefix)
    std::vector<int>
        released_passes;  // passes (1-based) that let the sail go, among the first z.size()
};

void PrintTo(const WindowCase &c, std::ostream *os) {
    *os << c.name;
}

class HeelWindowTest : public FirmwareTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(HeelWindowTest, AveragesTenSlotsAndReleasesBelowThreshold) {
    const WindowCase &c = GetParam();
    accelerometer.z_readings.assign(c.z.begin(), c.z.end());
    index_high_at(1 * kMs);
    run_until(20 * kMs + static_cast<vchip::Time>(c.z.size() + 2) * 27 * kMs);

    // moy_at_burst[k] is what pass k published (k = 1 for the first pass).
    ASSERT_GT(accelerometer.moy_at_burst.size(), c.z.size());
    for (size_t k = 0; k < c.moy.size(); ++k) {
        EXPECT_EQ(accelerometer.moy_at_burst[k + 1], c.moy[k]) << "pass " << k + 1;
    }
    // A pass lets the sail go if its servo write of 5 % comes after its burst and before its line.
    std::vector<int> released;
    int pass = 0;
    bool line_started = true;
    for (const auto &a : log.list) {
        if (!a.write)
            continue;
        if (a.address == kSpi1Dr && a.value == 0xF2) {
            ++pass;
            line_started = false;
        } else if (pass > 0 && a.address == kUsart1Dr) {
            line_started = true;
        } else if (!line_started && a.address == kTim4Ccr3 && a.value == kServoZeroCompare &&
                   pass <= static_cast<int>(c.z.size())) {
            released.push_back(pass);
        }
    }
    EXPECT_EQ(released, c.released_passes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeelWindowTest,
    ::testing::Values(
        WindowCase{"FillHoldsTheSailForNinePasses",
                   std::vector<uint16_t>(11, 0),
                   {58981, 52428, 45874, 39321, 32767, 26214, 19660, 13107, 6553, 0, 0},
                   {10, 11}},
        WindowCase{"FirstPassOneReadingNineFills", {8192}, {59800}, {}},
        WindowCase{"ThresholdIsExclusive",
                   {4112, 4112, 4112, 4112, 4112, 4112, 4112, 4112, 4112, 4112, 4111},
                   {59392, 53250, 47108, 40965, 34823, 28681, 22538, 16396, 10254, 4112, 4111},
                   {11}},
        // The largest upright reading with fill slots at 65535: the sum stays far from overflow.
        WindowCase{"LargestReadingsAmongFills",
                   std::vector<uint16_t>(10, 0x7FFF),
                   {62258, 58981, 55704, 52427, 49151, 45874, 42597, 39320, 36043, 32767},
                   {}},
        // Past 90 degrees of heel Z is negative: it must count as the most heeled reading, not as
        // a large unsigned one ((9 x 8192 + 61440) / 10 would keep the sail trimmed).
        WindowCase{"NegativeZCountsAsMostHeeled",
                   {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 0xF000},
                   {59800, 54066, 48332, 42597, 36863, 31129, 25394, 19660, 13926, 7372},
                   {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StartupTest, WindOnTheBeamSetsSailThirtyDegreesAndSixPercent) {
    index_high_at(1 * kMs);
    // Off the index, then 360 counts up (B lagging A): a wind angle of 90 degrees.
    vchip::Event leave_index{chip.scheduler, [this] { chip.gpioa.drive(8, false); }};
    leave_index.schedule_at(5 * kMs);  // homing starts once the crystal and the PLL are up
    int steps = 0;
    vchip::Event step{chip.scheduler, [&] {
                          static constexpr bool kA[4] = {true, true, false, false};
                          static constexpr bool kB[4] = {false, true, true, false};
                          const int phase = steps % 4;
                          if (phase % 2 == 0)
                              chip.gpioa.drive(0, kA[phase]);
                          else
                              chip.gpioa.drive(1, kB[phase]);
                          if (++steps < 360)
                              step.schedule_in(5 * vchip::kUs);
                      }};
    chip.gpioa.drive(0, false);
    chip.gpioa.drive(1, false);
    step.schedule_at(6 * kMs);
    run_until(150 * kMs);

    EXPECT_EQ(angleVentVar, 90);
    EXPECT_EQ(angleVoileVar, 30);
    const PwmMeasure pulse = measure_pwm(chip, chip.gpiob, 8);
    EXPECT_NEAR(vchip::to_seconds(pulse.high), 3932 * 23 / 72e6, 1e-7);
    EXPECT_NEAR(vchip::to_seconds(pulse.period), 65536 * 23 / 72e6, 1e-7);
}

TEST_F(StartupTest, DeadCrystalRunsEverythingNineTimesSlower) {
    chip.rcc.set_crystal_ok(false);
    index_high_at(1 * kMs);
    run_until(300 * kMs);  // the crystal's time-out first
    ASSERT_FALSE(usart1_sent.frames.empty());
    // BRR 7500 over the 8 MHz HSI instead of 72 MHz: 1066.7 baud.
    EXPECT_EQ(usart1_sent.frames.front().bit_time, vchip::cycles_to_time(7500, 8000000));
    EXPECT_EQ(chip.rcc.sysclk_hz(), 8000000u);
}
