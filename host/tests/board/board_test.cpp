// The board as a whole: the battery on PA2, the crystal's start-up and what an observation
// reports.
#include "MyUart.h"
#include "Plateau.h"
#include "board/battery.h"
#include "board_fixture.h"
#include "system_stm32f10x.h"

using vchip::kMs;

namespace {

struct FakeFirmware : board::FirmwareProbe {
    std::optional<int> wind_deg() const override { return 12; }
    std::optional<int> sail_deg() const override { return 3; }
    std::optional<uint32_t> moy() const override { return 4321; }
};

using BoardWholeTest = BoardTest;

TEST_F(BoardWholeTest, BatteryReachesPa2ThroughItsDivider) {
    board::Scenario s;
    s.battery_v = board::Curve({{0, 12.0}, {1, 13.0}, {2, 13.0}, {2, 6.5}});
    build(s);
    struct Case {
        double t_s, volts;
    };
    for (const Case c : {Case{0, 12.0}, Case{0.5, 12.5}, Case{1.5, 13.0}, Case{2.5, 6.5}}) {
        idle_until(static_cast<vchip::Time>(c.t_s * 1e12));
        // Refreshed every 10 ms while it slopes: at most 10 mV behind at 1 V/s.
        EXPECT_NEAR(chip().gpioa.voltage(2), c.volts * 3.3 / 13.0, 0.011 * 3.3 / 13.0) << c.t_s;
    }
}

// Points whose time is not a whole picosecond, one rounding step past one: the battery wakes at
// the instant the point is rounded to and finds the curve there, be it a slope's end or a jump.
TEST_F(BoardWholeTest, BatteryReachesPointsBetweenPicoseconds) {
    const double t = 0.10200000000000001;
    for (const auto &points :
         {std::vector<std::pair<double, double>>{{0, 12.0}, {t, 5.0}},
          std::vector<std::pair<double, double>>{{0, 12.0}, {t, 12.0}, {t, 5.0}}}) {
        board::Scenario s;
        s.battery_v = board::Curve(points);
        build(s);
        const vchip::Time reached = board::time_at_or_after(t);
        idle_until(reached);
        EXPECT_NEAR(chip().gpioa.voltage(2), 5.0 * 3.3 / 13.0, 1e-12) << points.size();
        idle_until(reached + 10 * kMs);
        EXPECT_NEAR(chip().gpioa.voltage(2), 5.0 * 3.3 / 13.0, 1e-12) << points.size();
    }
}

TEST_F(BoardWholeTest, ObservationReadsTheScenarioThePinsAndTheFirmware) {
    board::Scenario s;
    s.vane_deg = board::Curve({{0, 0}, {1, 90}});
    s.heel_deg = board::Curve({{0, 0}, {1, 30}});
    s.battery_v = board::Curve({{0, 12.6}});
    s.accelerometer_present = false;
    build(s);
    SystemInit();
    My_USART_Config(USART1, 7500);
    initPlato(TIM3, 3);
    Update_Motor_PWM(-50, TIM3, 3);
    USART_Send_String(USART1, "abc");
    const board::Observation o = board().observe(FakeFirmware{});
    EXPECT_EQ(o.tx_bytes, 1u) << "'a' has left the line, 'b' is on it and 'c' waits";
    idle_until(500 * kMs);
    const board::Observation later = board().observe(FakeFirmware{});
    EXPECT_DOUBLE_EQ(later.t_s, 0.5);
    EXPECT_DOUBLE_EQ(later.vane_deg, 45.0);
    EXPECT_DOUBLE_EQ(later.heel_deg, 15.0);
    EXPECT_DOUBLE_EQ(later.battery_v, 12.6);
    EXPECT_EQ(later.tim2_cnt, chip().tim2.counter());
    EXPECT_EQ(later.wind_deg, 12);
    EXPECT_EQ(later.sail_deg, 3);
    EXPECT_EQ(later.moy, 4321u);
    EXPECT_EQ(later.accel_z, 0) << "absent";
    EXPECT_EQ(later.motor_dir, 0);
    EXPECT_NEAR(later.motor_duty_pct, 50.0, 1e-9);
    EXPECT_NEAR(later.motor_freq_hz, 25000.0, 1e-6);
    EXPECT_EQ(later.servo_pulse_ms, 0.0);
    EXPECT_EQ(later.servo_period_ms, 0.0);
    EXPECT_EQ(later.tx_bytes, 3u);
}

// The scenario's crystal reaches the chip's clock: ready its start-up time after HSEON, or never.
TEST_F(BoardWholeTest, CrystalOfTheScenarioStartsInItsOwnTime) {
    struct Case {
        double startup_ms;
        bool ok;
    };
    for (const Case c : {Case{2.0, true}, Case{7.5, true}, Case{0.0, true}, Case{2.0, false}}) {
        SCOPED_TRACE(c.startup_ms);
        board::Scenario s;
        s.crystal_startup_ms = c.startup_ms;
        s.crystal_ok = c.ok;
        build(s);
        constexpr uint32_t kRccCr = 0x40021000, kHseOn = 1u << 16, kHseRdy = 1u << 17;
        chip().bus.write(kRccCr, 4, chip().bus.read(kRccCr, 4) | kHseOn);
        const vchip::Time ready = board::time_at_or_after(c.startup_ms / 1000.0);
        if (ready > 0) {
            chip().advance(ready - 1);
            EXPECT_EQ(chip().bus.read(kRccCr, 4) & kHseRdy, 0u);
        }
        chip().advance(ready == 0 ? 0 : 1);
        EXPECT_EQ(chip().bus.read(kRccCr, 4) & kHseRdy, c.ok ? kHseRdy : 0u);
        chip().advance(1 * vchip::kS);
        EXPECT_EQ(chip().bus.read(kRccCr, 4) & kHseRdy, c.ok ? kHseRdy : 0u);
    }
}

}  // namespace
