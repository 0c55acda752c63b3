// The sail servo and the turntable motor stage, measuring what the firmware's drivers put on
// PB8, PB0 and PB5.
#include <algorithm>

#include "Plateau.h"
#include "Servo.h"
#include "board/motor_stage.h"
#include "board/sail_servo.h"
#include "board_fixture.h"
#include "system_stm32f10x.h"

using vchip::kMs;

namespace {

// Commands the firmware's servo and motor drivers, lets simulated time pass, then compares what
// the board's models measured on the pins with values worked out from the timer settings. SetUp()
// builds a default board before SystemInit(), and each test then initialises the one timer it
// needs. A wait must follow every command, because the models report only what the pins have done.
class ServoMotorTest : public BoardTest {
  protected:
    void SetUp() override {
        build(board::Scenario{});
        SystemInit();
    }
    // Simulated time counts picoseconds, 1e9 to the millisecond.
    double ms(vchip::Time t) const { return static_cast<double>(t) / 1e9; }
};

TEST_F(ServoMotorTest, ServoTimesEachPulseAndMovesToIt) {
    board::SailServo &servo = board().servo();
    initServo(TIM4, 3);
    core().idle_for(50 * kMs);
    EXPECT_EQ(servo.pulse(), 0u) << "no pulse before the first command";
    EXPECT_EQ(servo.pulses(), 0u);

    // The timer counts once per 23 cycles of 72 MHz, so 65536 counts last about 20.9 ms.
    const double tick_ms = 23.0 / 72000.0, period_ms = 65536 * tick_ms;
    struct Case {
        int sail_deg;
        int compare;
    };
    // The compare values are 5, 6, 10 and 7 % of 65535, rounded down: 0.07 * 65535 = 4587.45 gives
    // 4587.
    for (const Case c : {Case{0, 3276}, Case{30, 3932}, Case{90, 6553}, Case{45, 4587}}) {
        Servo_Moteur(c.sail_deg, TIM4, 3);
        core().idle_for(50 * kMs);  // the new compare value waits for the next update
        const double pulse_ms = c.compare * tick_ms;
        EXPECT_NEAR(ms(servo.pulse()), pulse_ms, 1e-6) << c.sail_deg;
        EXPECT_NEAR(ms(servo.period()), period_ms, 1e-6) << c.sail_deg;
        // 1 ms is 0 degrees and each further millisecond adds 180: 3276 counts last 1.0465 ms, or
        // 8.37 degrees.
        const double travel = std::min((pulse_ms - 1.0) * 180.0, 180.0);  // 2.093 ms: the end
        EXPECT_NEAR(servo.position_deg(), travel, 1e-3) << c.sail_deg;
    }
    // Four waits of 50 ms hold about 9.6 periods, hence the tolerance of one pulse.
    EXPECT_NEAR(static_cast<double>(servo.pulses()), 200 / period_ms, 1.0);

    // A duty of 0 holds the line low: no pulse to measure, and the servo stays where it was.
    const double before = servo.position_deg();
    Servo_Moteur(-90, TIM4, 3);
    core().idle_for(50 * kMs);
    EXPECT_EQ(servo.pulse(), 0u);
    EXPECT_EQ(servo.period(), 0u);
    EXPECT_EQ(servo.position_deg(), before);
}

TEST_F(ServoMotorTest, ServoPositionIsClampedToItsTravel) {
    EXPECT_EQ(board::SailServo::position_for(500 * vchip::kUs), 0.0);
    EXPECT_EQ(board::SailServo::position_for(1500 * vchip::kUs), 90.0);
    EXPECT_EQ(board::SailServo::position_for(2500 * vchip::kUs), 180.0);
}

TEST_F(ServoMotorTest, MotorStageReadsDirectionAndSpeedAsAScopeWould) {
    board::MotorStage &motor = board().motor();
    initPlato(TIM3, 3);
    EXPECT_FALSE(motor.direction());
    EXPECT_EQ(motor.speed().duty_pct, 0.0) << "stopped before any command";
    struct Case {
        int setpoint;
        bool direction;
        double duty_pct, freq_hz;
    };
    // At 0, and at 100 or beyond, the line never switches, so there is no frequency to read and 0
    // is expected. A setpoint of 0 still expects the direction pin high.
    const Case cases[] = {{50, true, 50, 25000},   {-50, false, 50, 25000},
                          {1, true, 0.625, 25000}, {-1, false, 0.625, 25000},
                          {0, true, 0, 0},         {100, true, 100, 0},
                          {-128, false, 100, 0},   {127, true, 100, 0}};
    for (const Case &c : cases) {
        Update_Motor_PWM(c.setpoint, TIM3, 3);
        // 1 ms spans 25 periods of 25 kHz, enough for the reading to settle on the new duty.
        core().idle_for(1 * kMs);
        const board::PwmReading speed = motor.speed();
        EXPECT_EQ(motor.direction(), c.direction) << c.setpoint;
        EXPECT_NEAR(speed.duty_pct, c.duty_pct, 1e-6) << c.setpoint;
        EXPECT_NEAR(speed.freq_hz, c.freq_hz, 1e-6) << c.setpoint;
    }
}

}  // namespace
