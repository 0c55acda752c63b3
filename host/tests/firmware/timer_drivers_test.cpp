// The timer drivers (timer base, PWM channels, sail servo, turntable motor, wind vane) on the
// virtual chip at 72 MHz, judged by what they leave on the pins, in the counters and on the
// interrupt lines. On TIM2 to TIM4 the model has no BDTR, so a driver touching it there shows as
// a finding at the end of every test.
#include <string>
#include <vector>

#include "Girouette.h"
#include "Horloge.h"
#include "PWM.h"
#include "Plateau.h"
#include "Servo.h"
#include "clock_72mhz.h"
#include "fixture.h"
#include "pwm_probe.h"
#include "quadrature.h"

using vchip::kMs;
using vchip::kUs;
using vchip::Time;

namespace {
constexpr uint16_t kCen = 0x1, kArpe = 0x80, kUif = 0x1;
constexpr int kTim3Line = 29;

// Picoseconds in `cycles` of the 72 MHz timer clock. Measured edges fall on whole picoseconds,
// so a measured span is within 1 ps of this.
double ps(double cycles) {
    return cycles * 1e12 / 72e6;
}

TIM_TypeDef *timer(int n) {
    switch (n) {
        case 1:
            return TIM1;
        case 2:
            return TIM2;
        case 3:
            return TIM3;
        default:
            return TIM4;
    }
}

int callbacks = 0;
void count_callback() {
    ++callbacks;
}

// The addresses the firmware writes, in order.
class WriteLog : public vchip::BusObserver {
  public:
    explicit WriteLog(vchip::Chip &chip) : chip_(chip) { chip.bus.set_observer(this); }
    ~WriteLog() override { chip_.bus.set_observer(nullptr); }
    void accessed(uint32_t address, unsigned, uint32_t, bool write) override {
        if (write)
            addresses.push_back(address);
    }
    std::vector<uint32_t> addresses;

  private:
    vchip::Chip &chip_;
};
}  // namespace

class TimerDriversTest : public VirtualChipTest {
  protected:
    void SetUp() override {
        clock_at_72mhz();
        ASSERT_EQ(chip.rcc.apb1_timer_hz(), 72000000u);
        callbacks = 0;
    }

    // Time from one update event of `t` to the next, by polling UIF as firmware would.
    Time update_period(TIM_TypeDef *t) {
        t->SR = 0;
        while (!(t->SR & kUif)) {
        }
        const Time first = chip.now();
        t->SR = 0;
        while (!(t->SR & kUif)) {
        }
        return chip.now() - first;
    }

    Quadrature vane{chip.gpioa};
};

// ---- Timer base --------------------------------------------------------------------------------

struct InitCase {
    const char *name;
    int timer;
    uint16_t arr, psc;
    bool counts;  // CEN set, and ARR not 0
};

class TimerInit : public TimerDriversTest, public ::testing::WithParamInterface<InitCase> {};

// Each case follows an earlier call with other values, which the second must replace whole.
TEST_P(TimerInit, LoadsPeriodAndPrescalerAndForcesAnUpdate) {
    const InitCase &c = GetParam();
    TIM_TypeDef *t = timer(c.timer);
    Timer_Init(t, 1000, 3);
    Timer_Init(t, c.arr, c.psc);
    EXPECT_EQ(uint16_t{t->ARR}, c.arr);
    EXPECT_EQ(uint16_t{t->PSC}, c.psc);
    EXPECT_EQ(t->CR1 & kCen, c.timer == 1 ? 0 : kCen);
    EXPECT_EQ(t->SR & kUif, kUif);
    for (int line = 24; line <= 30; ++line)
        EXPECT_FALSE(chip.nvic.pending(line)) << line;
    if (c.counts) {
        EXPECT_NEAR(static_cast<double>(update_period(t)), ps((c.psc + 1.0) * (c.arr + 1.0)), 1.0);
    } else {
        chip.advance(10 * kMs);
        EXPECT_EQ(uint16_t{t->CNT}, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerInit,
                         ::testing::Values(InitCase{"Tim1StaysStopped", 1, 159, 17, false},
                                           InitCase{"Tim2EncoderBaseStandsStill", 2, 0, 0, false},
                                           InitCase{"Tim3Motor25kHz", 3, 159, 17, true},
                                           InitCase{"Tim4Servo20ms", 4, 0xFFFF, 22, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The update Timer_Init forced must not reach the callback; the overflows that follow do.
TEST_F(TimerDriversTest, ActiveItCallsBackOnOverflowsOnly) {
    Timer_Init(TIM3, 159, 17);
    MyTimer_ActiveIT(TIM3, 2, count_callback);
    EXPECT_TRUE(chip.nvic.enabled(kTim3Line));
    EXPECT_EQ(chip.nvic.priority(kTim3Line), 0x20);
    core.idle_for(30 * kUs);
    EXPECT_EQ(callbacks, 0);
    core.idle_for(415 * kUs);  // to 445 us: the overflows at 40, 80, ..., 440 us
    EXPECT_EQ(callbacks, 11);
    EXPECT_EQ(TIM3->SR & kUif, 0);
}

TEST_F(TimerDriversTest, HandlersServeOnlyASetUpdateFlag) {
    Timer_Init(TIM3, 159, 17);
    MyTimer_ActiveIT(TIM3, 2, count_callback);
    TIM3->DIER = 0;  // the test calls the handler itself
    TIM3->CR1 = 0;
    TIM3->EGR = 0x2;  // CC1IF, which no handler may clear
    TIM3_IRQHandler();
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(uint16_t{TIM3->SR}, 0x2);

    TIM3->EGR = 0x1;
    TIM3_IRQHandler();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(uint16_t{TIM3->SR}, 0x2);

    Timer_Init(TIM4, 0xFFFF, 22);  // UIF set, no callback installed
    TIM4_IRQHandler();
    EXPECT_EQ(TIM4->SR & kUif, 0);
    EXPECT_EQ(callbacks, 1);
}

TEST_F(TimerDriversTest, ActiveItOnTim1EnablesNothing) {
    Timer_Init(TIM1, 100, 0);
    MyTimer_ActiveIT(TIM1, 1, count_callback);
    EXPECT_EQ(uint16_t{TIM1->DIER}, 0);
    for (int line = 24; line <= 27; ++line)
        EXPECT_FALSE(chip.nvic.enabled(line)) << line;
}

// ---- Sail servo --------------------------------------------------------------------------------

struct ServoCase {
    int angle;
    uint16_t compare;
};

class ServoPulse : public TimerDriversTest, public ::testing::WithParamInterface<ServoCase> {};

// The new width waits for the end of the running period, then holds every 20.935 ms.
TEST_P(ServoPulse, OnPb8) {
    initServo(TIM4, 3);
    Servo_Moteur(GetParam().angle, TIM4, 3);
    EXPECT_EQ(uint16_t{TIM4->CCR3}, GetParam().compare);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 8);
    ASSERT_FALSE(m.constant);
    EXPECT_NEAR(static_cast<double>(m.high), ps(GetParam().compare * 23.0), 1.0);
    EXPECT_NEAR(static_cast<double>(m.period), ps(65536 * 23.0), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Angles, ServoPulse,
                         ::testing::Values(ServoCase{0, 3276}, ServoCase{17, 3276},
                                           ServoCase{18, 3932}, ServoCase{30, 3932},
                                           ServoCase{89, 5898}, ServoCase{90, 6553}),
                         [](const auto &info) {
                             return "Angle" + std::to_string(info.param.angle);
                         });

TEST_F(TimerDriversTest, ServoIsSilentUntilItsFirstCommand) {
    initServo(TIM4, 3);
    EXPECT_EQ(chip.gpiob.config(8), 0xA);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 8);
    EXPECT_TRUE(m.constant);
    EXPECT_FALSE(m.level);
}

TEST_F(TimerDriversTest, InitServoActsOnlyForTim4AndChannel3) {
    WriteLog log(chip);
    initServo(TIM3, 3);
    EXPECT_TRUE(log.addresses.empty());

    initServo(TIM4, 2);  // the time base alone
    EXPECT_EQ(uint16_t{TIM4->PSC}, 22);
    EXPECT_EQ(TIM4->CR1 & kCen, kCen);
    EXPECT_EQ(uint16_t{TIM4->CCER}, 0);
    EXPECT_EQ(chip.gpiob.config(8), 0x4);
}

// ---- Turntable motor ---------------------------------------------------------------------------

struct MotorCase {
    uint8_t byte;
    bool direction;
    uint16_t compare;
    bool constant;
    bool level;      // when constant
    double high_us;  // when not
};

class MotorCommand : public TimerDriversTest, public ::testing::WithParamInterface<MotorCase> {};

// A command applies at once: direction on PB5, speed on PB0 from a fresh 40 us period.
TEST_P(MotorCommand, OnPb5AndPb0) {
    const MotorCase &c = GetParam();
    initPlato(TIM3, 3);
    Update_Motor_PWM(static_cast<signed char>(c.byte), TIM3, 3);
    EXPECT_EQ(chip.gpiob.level(5), c.direction);
    EXPECT_EQ(uint16_t{TIM3->CCR3}, c.compare);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    ASSERT_EQ(m.constant, c.constant);
    if (c.constant) {
        EXPECT_EQ(m.level, c.level);
    } else {
        EXPECT_NEAR(static_cast<double>(m.high), c.high_us * 1e6, 1.0);
        EXPECT_NEAR(static_cast<double>(m.period), 40e6, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, MotorCommand,
                         ::testing::Values(MotorCase{0x00, true, 0, true, false, 0},
                                           MotorCase{0x01, true, 1, false, false, 0.25},
                                           MotorCase{0x32, true, 80, false, false, 20},
                                           MotorCase{0x64, true, 160, true, true, 0},
                                           MotorCase{0x7F, true, 203, true, true, 0},
                                           MotorCase{0xFF, false, 1, false, false, 0.25},
                                           MotorCase{0xCE, false, 80, false, false, 20},
                                           MotorCase{0x9C, false, 160, true, true, 0},
                                           MotorCase{0x80, false, 204, true, true, 0}),
                         [](const auto &info) { return "Byte" + std::to_string(info.param.byte); });

TEST_F(TimerDriversTest, MotorIsStoppedUntilItsFirstCommand) {
    initPlato(TIM3, 3);
    EXPECT_EQ(chip.gpiob.config(5), 0x3);
    EXPECT_EQ(chip.gpiob.config(0), 0xA);
    EXPECT_FALSE(chip.gpiob.level(5));
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    EXPECT_TRUE(m.constant);
    EXPECT_FALSE(m.level);
}

TEST_F(TimerDriversTest, ReversalRestartsThePeriodAtOnce) {
    initPlato(TIM3, 3);
    Update_Motor_PWM(50, TIM3, 3);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    chip.advance(m.rise + m.period + 30 * kUs - chip.now());  // in the low half of a period
    Update_Motor_PWM(-50, TIM3, 3);
    EXPECT_FALSE(chip.gpiob.level(5));
    EXPECT_TRUE(chip.gpiob.level(0));
    const double fall_in = static_cast<double>(chip.gpiob.next_change(0) - chip.now());
    EXPECT_NEAR(fall_in, 20e6, ps(1));  // a fresh period, up to one timer clock of phase
    EXPECT_NEAR(static_cast<double>(measure_pwm(chip, chip.gpiob, 0).high), 20e6, 1.0);
}

TEST_F(TimerDriversTest, InitPlatoOnOtherChannelOrTimer) {
    initPlato(TIM4, 3);  // the direction line only
    EXPECT_EQ(chip.gpiob.config(5), 0x3);
    EXPECT_EQ(RCC->APB1ENR & 0x6, 0u);

    initPlato(TIM3, 2);  // TIM3 counts at 25 kHz but drives no pin
    EXPECT_EQ(chip.gpiob.config(0), 0x4);
    EXPECT_FALSE(chip.tim3.drives(3));
    EXPECT_NEAR(static_cast<double>(update_period(TIM3)), 40e6, 1.0);
}

// ---- PWM channels ------------------------------------------------------------------------------

// Compare values outside 0 to ARR: only their low 16 bits reach the register.
TEST_F(TimerDriversTest, DutyOutsideThePeriodHoldsTheOutput) {
    initPlato(TIM3, 3);
    Set_DutyCycle_PWM_Plateau(TIM3, 3, -1);
    EXPECT_EQ(uint16_t{TIM3->CCR3}, 0xFFFF);
    PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    EXPECT_TRUE(m.constant && m.level);

    initServo(TIM4, 3);
    Servo_Moteur(90, TIM4, 3);
    chip.advance(25 * kMs);
    Set_DutyCycle_PWM(TIM4, 3, 100);  // 65536 steps: the register receives 0
    EXPECT_EQ(uint16_t{TIM4->CCR3}, 0);
    chip.advance(25 * kMs);  // past the update that loads it
    m = measure_pwm(chip, chip.gpiob, 8);
    EXPECT_TRUE(m.constant);
    EXPECT_FALSE(m.level);
}

TEST_F(TimerDriversTest, BadChannelsWriteNoChannelRegister) {
    initPlato(TIM3, 3);
    Update_Motor_PWM(50, TIM3, 3);
    for (int channel : {0, 5}) {
        WriteLog log(chip);
        EXPECT_EQ(Set_DutyCycle_PWM(TIM3, channel, 20), 0);
        EXPECT_EQ(Set_DutyCycle_PWM_Plateau(TIM3, channel, 20), -1);
        EXPECT_TRUE(log.addresses.empty()) << channel;  // no compare value, no forced update
        MyTimer_PWM(TIM3, channel);
        const std::vector<uint32_t> time_base = {TIM3_BASE + 0x00, TIM3_BASE + 0x14,
                                                 TIM3_BASE + 0x00};  // ARPE, UG, CEN
        EXPECT_EQ(log.addresses, time_base) << channel;
    }
    EXPECT_EQ(uint16_t{TIM3->CCR3}, 80);
    EXPECT_EQ(uint16_t{TIM3->CR1}, kArpe | kCen);
}

TEST_F(TimerDriversTest, SecondChannelLeavesTheFirstRunning) {
    initServo(TIM4, 3);
    MyTimer_PWM(TIM4, 1);
    EXPECT_EQ(uint16_t{TIM4->CCER}, 0x0101);
    EXPECT_EQ(uint16_t{TIM4->CCMR2}, 0x0068);
    EXPECT_EQ(chip.gpiob.config(6), 0xA);
    Set_DutyCycle_PWM(TIM4, 1, 50);
    Set_DutyCycle_PWM(TIM4, 3, 10);
    EXPECT_NEAR(static_cast<double>(measure_pwm(chip, chip.gpiob, 6).high), ps(32768 * 23.0), 1.0);
    EXPECT_NEAR(static_cast<double>(measure_pwm(chip, chip.gpiob, 8).high), ps(6553 * 23.0), 1.0);
}

// Channel 4, the last: its pin (PB9 on TIM4) carries the pulse set by either setter.
TEST_F(TimerDriversTest, FourthChannelThroughBothSetters) {
    initServo(TIM4, 3);
    MyTimer_PWM(TIM4, 4);
    EXPECT_EQ(uint16_t{TIM4->CCER}, 0x1100);
    EXPECT_EQ(chip.gpiob.config(9), 0xA);
    EXPECT_EQ(Set_DutyCycle_PWM(TIM4, 4, 50), 0);
    EXPECT_NEAR(static_cast<double>(measure_pwm(chip, chip.gpiob, 9).high), ps(32768 * 23.0), 1.0);
    EXPECT_EQ(Set_DutyCycle_PWM_Plateau(TIM4, 4, 25), 0);
    EXPECT_EQ(uint16_t{TIM4->CCR4}, 16384);
    EXPECT_NEAR(static_cast<double>(measure_pwm(chip, chip.gpiob, 9).high), ps(16384 * 23.0), 1.0);
}

TEST_F(TimerDriversTest, Tim1ChannelSetsTheMainOutputEnable) {
    RCC->APB2ENR |= 0x4;  // port A, which the PWM set-up leaves to its callers
    Timer_Init(TIM1, 159, 17);
    MyTimer_PWM(TIM1, 1);
    EXPECT_EQ(TIM1->BDTR & 0x8000, 0x8000);
    EXPECT_EQ(Set_DutyCycle_PWM_Plateau(TIM1, 1, 25), 0);
    const PwmMeasure m = measure_pwm(chip, chip.gpioa, 8);
    EXPECT_NEAR(static_cast<double>(m.high), 10e6, 1.0);
    EXPECT_NEAR(static_cast<double>(m.period), 40e6, 1.0);
}

// ---- Wind vane ---------------------------------------------------------------------------------

struct VaneCase {
    int edges;  // from the index, positive with B lagging A
    uint16_t counter;
    int wind, sail;
};

class VaneAngle : public TimerDriversTest, public ::testing::WithParamInterface<VaneCase> {};

TEST_P(VaneAngle, FromTheIndex) {
    const VaneCase &c = GetParam();
    configEncoder(TIM2);
    vane.turn(37);  // anywhere: homing makes the index the zero
    chip.gpioa.drive(8, true);
    LocaliserZero();  // the index already high: returns at once
    chip.gpioa.drive(8, false);
    vane.turn(c.edges);
    EXPECT_EQ(uint16_t{TIM2->CNT}, c.counter);
    EXPECT_EQ(angleVent(TIM2), c.wind);
    EXPECT_EQ(vent2voile(c.wind), c.sail);
}

INSTANTIATE_TEST_SUITE_P(Counts, VaneAngle,
                         ::testing::Values(VaneCase{0, 0, 0, 0}, VaneCase{3, 3, 0, 0},
                                           VaneCase{4, 4, 1, 0}, VaneCase{8, 8, 2, 0},
                                           VaneCase{172, 172, 43, 0}, VaneCase{180, 180, 45, 0},
                                           VaneCase{184, 184, 46, 0}, VaneCase{188, 188, 47, 1},
                                           VaneCase{240, 240, 60, 10}, VaneCase{360, 360, 90, 30},
                                           VaneCase{540, 540, 135, 60}, VaneCase{720, 720, 180, 90},
                                           VaneCase{723, 723, 180, 90}, VaneCase{724, 724, 179, 89},
                                           VaneCase{1080, 1080, 90, 30}, VaneCase{1437, 1437, 1, 0},
                                           VaneCase{1439, 1439, 1, 0}, VaneCase{1440, 0, 0, 0},
                                           VaneCase{1441, 1, 0, 0}, VaneCase{2880, 0, 0, 0},
                                           VaneCase{-1, 1439, 1, 0}, VaneCase{-4, 1436, 1, 0},
                                           VaneCase{-1440, 0, 0, 0}),
                         [](const auto &info) {
                             const int e = info.param.edges;
                             return (e < 0 ? "Down" : "Up") + std::to_string(e < 0 ? -e : e);
                         });

TEST_F(TimerDriversTest, HomingWaitsForTheIndex) {
    configEncoder(TIM2);
    chip.gpioa.drive(8, false);  // the index output holds the line low off the index
    vane.turn(100);
    const Time index_at = chip.now() + 5 * kMs;
    vchip::Event index{chip.scheduler, [this] { chip.gpioa.drive(8, true); }};
    index.schedule_at(index_at);
    LocaliserZero();
    EXPECT_GE(chip.now(), index_at);
    EXPECT_LT(chip.now() - index_at, 1 * kUs);
    EXPECT_EQ(uint16_t{TIM2->CNT}, 0);
    vane.turn(4);
    EXPECT_EQ(angleVent(TIM2), 1);
}

TEST_F(TimerDriversTest, EncoderPinsAreFixedWhateverTheTimer) {
    configEncoder(TIM3);
    EXPECT_EQ(chip.gpioa.config(0), 0x4);
    EXPECT_EQ(chip.gpioa.config(1), 0x4);
    EXPECT_EQ(chip.gpioa.config(8), 0x8);
    EXPECT_EQ(uint16_t{TIM3->SMCR}, 0x3);
    EXPECT_EQ(uint16_t{TIM3->ARR}, 1439);
}

TEST_F(TimerDriversTest, SailLawBelowTheCounterRange) {
    const int cases[][2] = {{2, 0}, {42, 0}, {43, 0}, {44, 0}, {45, 0}, {46, 0}, {47, 1}, {-30, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(vent2voile(c[0]), c[1]) << c[0];
}
