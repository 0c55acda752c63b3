// The timer model driven through its registers as firmware drives it, judged by what leaves the
// chip: pin waveforms, counter values, flags and interrupt requests.
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "clock_72mhz.h"
#include "fixture.h"
#include "pwm_probe.h"
#include "quadrature.h"
#include "stm32f10x.h"

using vchip::kMs;
using vchip::kNever;
using vchip::kNs;
using vchip::kUs;
using vchip::Time;

namespace {
constexpr uint32_t kTim2En = 0x1, kTim3En = 0x2, kTim4En = 0x4;         // APB1ENR
constexpr uint32_t kIopaEn = 0x4, kIopbEn = 0x8, kTim1En = 0x800;       // APB2ENR
constexpr uint16_t kCen = 0x1, kUdis = 0x2, kDir = 0x10, kArpe = 0x80;  // CR1
constexpr uint16_t kUg = 0x1, kUif = 0x1, kUie = 0x1;                   // EGR, SR, DIER
constexpr uint16_t kOc3pe = 0x08, kCc3e = 0x100, kCc3p = 0x200;
constexpr uint16_t kMoe = 0x8000;
constexpr uint16_t kPwm1 = 6, kPwm2 = 7;
constexpr int kTim2Line = 28, kTim3Line = 29;
}  // namespace

class TimerTest : public VirtualChipTest {
  protected:
    // `n` ticks of a counter behind prescaler `psc`, at the APB1 timer clock now in force.
    Time ticks(uint64_t n, unsigned psc = 0) const {
        return vchip::cycles_to_time(n * (psc + 1), chip.rcc.apb1_timer_hz());
    }

    // TIM3 channel 3 on PB0, counting, set up as the PWM driver does.
    void pwm_on_pb0(uint16_t psc, uint16_t arr, uint16_t ccr, uint16_t mode = kPwm1,
                    bool preload = true, bool inverted = false) {
        RCC->APB2ENR |= kIopbEn;
        RCC->APB1ENR |= kTim3En;
        GPIOB->CRL = (GPIOB->CRL & ~0xFu) | 0xA;
        TIM3->PSC = psc;
        TIM3->ARR = arr;
        TIM3->CCMR2 = static_cast<uint16_t>((mode << 4) | (preload ? kOc3pe : 0));
        TIM3->CCR3 = ccr;
        TIM3->CCER = static_cast<uint16_t>(kCc3e | (inverted ? kCc3p : 0));
        TIM3->CR1 = kArpe;
        TIM3->EGR = kUg;
        TIM3->CR1 = kArpe | kCen;
    }

    Quadrature vane{chip.gpioa};
};

// ---- PWM waveforms -----------------------------------------------------------------------------

struct PwmCase {
    const char *name;
    uint16_t mode;
    bool inverted;
    uint16_t ccr;
    bool constant;
    bool level;             // when constant
    uint64_t high, period;  // in ticks, when not
};

class PwmWaveform : public TimerTest, public ::testing::WithParamInterface<PwmCase> {};

TEST_P(PwmWaveform, OnPb0) {
    const PwmCase &c = GetParam();
    pwm_on_pb0(1, 159, c.ccr, c.mode, true, c.inverted);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    ASSERT_EQ(m.constant, c.constant);
    if (c.constant) {
        EXPECT_EQ(m.level, c.level);
    } else {
        EXPECT_EQ(m.high, ticks(c.high, 1));
        EXPECT_EQ(m.period, ticks(c.period, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PwmWaveform,
    ::testing::Values(PwmCase{"Pwm1Half", kPwm1, false, 80, false, false, 80, 160},
                      PwmCase{"Pwm1OneTick", kPwm1, false, 1, false, false, 1, 160},
                      PwmCase{"Pwm1AllButOne", kPwm1, false, 159, false, false, 159, 160},
                      PwmCase{"Pwm1Zero", kPwm1, false, 0, true, false, 0, 0},
                      PwmCase{"Pwm1JustAboveArr", kPwm1, false, 160, true, true, 0, 0},
                      PwmCase{"Pwm1Full", kPwm1, false, 0xFFFF, true, true, 0, 0},
                      PwmCase{"Pwm1Inverted", kPwm1, true, 40, false, false, 120, 160},
                      PwmCase{"Pwm1ZeroInverted", kPwm1, true, 0, true, true, 0, 0},
                      PwmCase{"Pwm2", kPwm2, false, 40, false, false, 120, 160},
                      PwmCase{"Pwm2Zero", kPwm2, false, 0, true, true, 0, 0},
                      PwmCase{"ToggleOnMatch", 3, false, 40, false, false, 160, 320},
                      PwmCase{"ForceActive", 5, false, 40, true, true, 0, 0},
                      PwmCase{"ForceActiveInverted", 5, true, 40, true, false, 0, 0},
                      PwmCase{"ForceInactive", 4, false, 40, true, false, 0, 0},
                      PwmCase{"Frozen", 0, false, 40, true, false, 0, 0}),
    [](const ::testing::TestParamInfo<PwmCase> &info) { return std::string(info.param.name); });

// ---- Tracked edges ------------------------------------------------------------------------------

// An output followed from edge to edge finds each next edge from the searches it made before (a
// steady output comes back to the same state every period). Over many periods, with a compare
// value changed mid-way, its edges must be those of a counter stepped tick by tick.
struct EdgeWalkCase {
    const char *name;
    uint16_t mode;
    uint16_t ccr, new_ccr;
};

class TrackedEdges : public TimerTest, public ::testing::WithParamInterface<EdgeWalkCase> {};

TEST_P(TrackedEdges, AreThoseOfACounterSteppedTickByTick) {
    const EdgeWalkCase &c = GetParam();
    constexpr uint16_t kPsc = 2, kArr = 9;
    pwm_on_pb0(kPsc, kArr, c.ccr, c.mode);
    const Time tick = ticks(1, kPsc);  // a whole number of picoseconds at the reset clock
    uint16_t cnt = 0, active = c.ccr, preload = c.ccr;
    bool ref = false;
    const auto level_of = [&] {
        return c.mode == kPwm1 ? cnt < active : c.mode == kPwm2 ? cnt >= active : ref;
    };
    bool level = level_of();
    ASSERT_EQ(chip.gpiob.level(0), level);
    uint64_t n = 0, first_n = 0;
    Time first = 0;
    for (int edge = 0; edge < 300; ++edge) {
        if (edge == 150) {
            TIM3->CCR3 = c.new_ccr;  // preloaded: from the next update on
            preload = c.new_ccr;
        }
        bool now = level;
        for (int k = 0; k < 1000 && now == level; ++k) {
            ++n;
            if (cnt == kArr) {
                cnt = 0;
                active = preload;
            } else {
                ++cnt;
            }
            if (c.mode == 3 && cnt == active)
                ref = !ref;
            now = level_of();
        }
        ASSERT_NE(now, level) << "the case has no edges";
        level = now;
        const Time t = chip.gpiob.next_change(0);
        ASSERT_NE(t, kNever) << "edge " << edge;
        if (edge == 0) {
            first = t;  // the counter started with the last register write, within a tick
            first_n = n;
        }
        ASSERT_EQ(t, first + (n - first_n) * tick) << "edge " << edge;
        chip.advance(t - chip.now());
        ASSERT_EQ(chip.gpiob.level(0), level) << "edge " << edge;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TrackedEdges,
                         ::testing::Values(EdgeWalkCase{"Pwm1Wider", kPwm1, 3, 7},
                                           EdgeWalkCase{"Pwm1Narrower", kPwm1, 8, 1},
                                           EdgeWalkCase{"Pwm2", kPwm2, 4, 9},
                                           EdgeWalkCase{"Toggle", 3, 5, 0}),
                         [](const ::testing::TestParamInfo<EdgeWalkCase> &info) {
                             return std::string(info.param.name);
                         });

// At 72 MHz a tick is no whole number of picoseconds: edges must still fall on the exact ticks,
// without drifting over thousands of periods.
TEST_F(TimerTest, ServoPeriodAt72MHzHasNoDrift) {
    clock_at_72mhz();
    ASSERT_EQ(chip.rcc.apb1_timer_hz(), 72000000u);
    RCC->APB2ENR |= kIopbEn;
    RCC->APB1ENR |= kTim4En;
    GPIOB->CRH = (GPIOB->CRH & ~0xFu) | 0xA;
    TIM4->PSC = 22;
    TIM4->ARR = 0xFFFF;
    TIM4->CCMR2 = (kPwm1 << 4) | kOc3pe;
    TIM4->CCR3 = 3276;
    TIM4->CCER = kCc3e;
    TIM4->CR1 = kArpe;
    TIM4->EGR = kUg;
    TIM4->CR1 = kArpe | kCen;

    const double period_ps = 65536.0 * 23 * 1e12 / 72e6;  // 20.935 ms
    const PwmMeasure first = measure_pwm(chip, chip.gpiob, 8);
    ASSERT_FALSE(first.constant);
    EXPECT_NEAR(static_cast<double>(first.period), period_ps, 1.0);
    EXPECT_EQ(first.high, 1046500 * kNs);  // 3276 x 23 cycles of 72 MHz

    chip.advance(60 * vchip::kS);
    const PwmMeasure later = measure_pwm(chip, chip.gpiob, 8);
    const double elapsed = static_cast<double>(later.rise - first.rise);
    const double periods = std::round(elapsed / period_ps);
    EXPECT_NEAR(elapsed, periods * period_ps, 1.0);
    EXPECT_EQ(later.high, first.high);
}

// Long stretches are counted in whole periods at once: a toggling output must keep its phase.
TEST_F(TimerTest, ToggleKeepsItsPhaseOverLongRuns) {
    pwm_on_pb0(0, 159, 40, 3);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    ASSERT_EQ(m.high, ticks(160));
    const Time toggle = m.rise + m.period;  // the output has just risen
    chip.advance(toggle + ticks(1001 * 160 + 100) - chip.now());
    EXPECT_FALSE(chip.gpiob.level(0));
    chip.advance(ticks(160));
    EXPECT_TRUE(chip.gpiob.level(0));
    EXPECT_EQ(chip.gpiob.next_change(0), toggle + ticks(1003 * 160));
}

// ---- Preload and forced updates ----------------------------------------------------------------

TEST_F(TimerTest, PreloadedCompareWaitsForTheUpdateAndUgAppliesItAtOnce) {
    pwm_on_pb0(99, 159, 40);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    const Time period = ticks(160, 99);
    ASSERT_EQ(m.period, period);
    const Time next_period = m.rise + 2 * period;

    chip.advance(ticks(100, 99));  // late in a period: low
    TIM3->CCR3 = 120;
    EXPECT_FALSE(chip.gpiob.level(0));
    EXPECT_EQ(chip.tim3.active_compare(3), 40);
    EXPECT_EQ(chip.gpiob.next_change(0), next_period);  // the period ends on the old value
    const PwmMeasure after = measure_pwm(chip, chip.gpiob, 0);
    EXPECT_EQ(after.rise, next_period);
    EXPECT_EQ(after.high, ticks(120, 99));

    chip.advance(ticks(130, 99));
    TIM3->CCR3 = 20;
    TIM3->EGR = kUg;
    EXPECT_TRUE(chip.gpiob.level(0));  // a fresh period has begun
    EXPECT_EQ(chip.tim3.active_compare(3), 20);
    EXPECT_EQ(chip.gpiob.next_change(0), chip.now() + ticks(20, 99));
}

TEST_F(TimerTest, CompareWithoutPreloadTakesEffectAtOnce) {
    pwm_on_pb0(99, 159, 40, kPwm1, false);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    const Time period_start = m.rise + m.period;
    chip.advance(ticks(100, 99));
    TIM3->CCR3 = 120;
    EXPECT_TRUE(chip.gpiob.level(0));
    EXPECT_EQ(chip.gpiob.next_change(0), period_start + ticks(120, 99));
}

TEST_F(TimerTest, PreloadedAutoReloadWaitsForTheUpdate) {
    pwm_on_pb0(99, 159, 40);
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    const Time period_start = m.rise + m.period;
    chip.advance(ticks(100, 99));
    TIM3->ARR = 79;
    EXPECT_EQ(chip.gpiob.next_change(0), period_start + ticks(160, 99));
    EXPECT_EQ(measure_pwm(chip, chip.gpiob, 0).period, ticks(80, 99));
}

// The reason for ARPE: lowered under the counter without preload, ARR is missed and the counter
// runs on to 0xFFFF before it comes round.
TEST_F(TimerTest, AutoReloadLoweredBelowTheCounterWithoutPreloadIsMissed) {
    pwm_on_pb0(0, 159, 40);
    TIM3->CR1 = kCen;
    const PwmMeasure m = measure_pwm(chip, chip.gpiob, 0);
    const Time period_start = m.rise + m.period;
    chip.advance(ticks(100));
    TIM3->SR = 0;
    TIM3->ARR = 79;
    EXPECT_EQ(chip.gpiob.next_change(0), period_start + ticks(65536));
    chip.advance(ticks(65536 + 50) - (chip.now() - period_start));
    EXPECT_EQ(TIM3->SR & kUif, 0);  // the rollover past 0xFFFF is no update
    EXPECT_EQ(measure_pwm(chip, chip.gpiob, 0).period, ticks(80));
}

// UDIS: an overflow makes no update event, so no flag and no preload transfer, but the counter
// wraps at the active ARR and runs on with its period unchanged. Cleared, the next overflow
// updates again; under UDIS, UG restarts the counter and still transfers nothing.
TEST_F(TimerTest, UpdateDisableKeepsThePeriodAndHoldsThePreloads) {
    pwm_on_pb0(99, 159, 40);
    const Time period = ticks(160, 99);
    TIM3->CR1 = kArpe | kCen | kUdis;
    TIM3->SR = 0;  // the flag of the set-up's UG, before it could request
    TIM3->DIER = kUie;
    TIM3->ARR = 79;
    TIM3->CCR3 = 60;
    TIM3->PSC = 9;
    const uint16_t from = chip.tim3.counter();
    chip.advance(3 * period + ticks(7, 99));
    EXPECT_EQ(chip.tim3.counter(), (from + 7) % 160) << "wraps at 159 and runs on";
    EXPECT_EQ(TIM3->SR & kUif, 0);
    EXPECT_FALSE(chip.nvic.pending(kTim3Line));
    EXPECT_EQ(chip.tim3.active_compare(3), 40);
    EXPECT_EQ(chip.tim3.active_prescaler(), 99);
    const PwmMeasure held = measure_pwm(chip, chip.gpiob, 0);
    EXPECT_EQ(held.period, period);
    EXPECT_EQ(held.high, ticks(40, 99));

    TIM3->EGR = kUg;
    EXPECT_EQ(chip.tim3.counter(), 0);
    EXPECT_EQ(chip.tim3.active_prescaler(), 99);
    EXPECT_EQ(TIM3->SR & kUif, 0);

    TIM3->CR1 = kArpe | kCen;
    EXPECT_EQ(TIM3->SR & kUif, 0);
    chip.advance(period);
    EXPECT_EQ(TIM3->SR & kUif, kUif) << "the first overflow after UDIS is cleared";
    EXPECT_TRUE(chip.nvic.pending(kTim3Line));
    EXPECT_EQ(chip.tim3.active_compare(3), 60);
    EXPECT_EQ(chip.tim3.active_prescaler(), 9);
    const PwmMeasure updated = measure_pwm(chip, chip.gpiob, 0);
    EXPECT_EQ(updated.period, ticks(80, 9));
    EXPECT_EQ(updated.high, ticks(60, 9));
}

// ---- Time base ---------------------------------------------------------------------------------

TEST_F(TimerTest, CounterStandsStillWhileAutoReloadIsZero) {
    RCC->APB1ENR |= kTim2En;
    TIM2->CR1 |= kCen;
    TIM2->ARR = 0;
    TIM2->PSC = 0;
    TIM2->EGR = kUg;
    TIM2->SR = 0;
    chip.advance(10 * kMs);
    EXPECT_EQ(uint16_t{TIM2->CNT}, 0);
    EXPECT_EQ(TIM2->SR & kUif, 0);
    TIM2->ARR = 1440;
    chip.advance(ticks(100));
    EXPECT_EQ(chip.tim2.counter(), 100);
}

TEST_F(TimerTest, NewPrescalerWaitsForTheUpdateAndUgLoadsItAtOnce) {
    RCC->APB1ENR |= kTim2En;
    TIM2->ARR = 999;
    TIM2->EGR = kUg;
    TIM2->CR1 = kCen;
    TIM2->PSC = 9;
    EXPECT_EQ(chip.tim2.active_prescaler(), 0);
    const uint16_t at_write = chip.tim2.counter();
    chip.advance(ticks(1000 - at_write));  // to the overflow, one tick per cycle
    EXPECT_EQ(chip.tim2.counter(), 0);
    EXPECT_EQ(chip.tim2.active_prescaler(), 9);
    chip.advance(ticks(37, 9));
    EXPECT_EQ(chip.tim2.counter(), 37);

    TIM2->PSC = 3;
    TIM2->EGR = kUg;
    EXPECT_EQ(chip.tim2.counter(), 0);
    chip.advance(ticks(5, 3));
    EXPECT_EQ(chip.tim2.counter(), 5);
}

// A clock change bills the time so far at the old rate; a pending interrupt moves with it.
TEST_F(TimerTest, ClockChangeKeepsCountAndMovesTheUpdate) {
    RCC->CFGR |= 0x80;  // HCLK = SYSCLK / 2: timers at 4 MHz
    ASSERT_EQ(chip.rcc.apb1_timer_hz(), 4000000u);
    RCC->APB1ENR |= kTim2En;
    TIM2->ARR = 7999;
    TIM2->EGR = kUg;
    TIM2->SR = 0;
    TIM2->DIER = kUie;
    TIM2->CR1 = kCen;
    const Time start = chip.now();
    chip.advance(ticks(3000));
    RCC->CFGR &= ~0xF0u;  // back to 8 MHz
    ASSERT_EQ(chip.rcc.apb1_timer_hz(), 8000000u);
    const uint16_t done = chip.tim2.counter();
    EXPECT_EQ(done, 3000 + 2 * vchip::HostCore::kCyclesPerAccess);  // the read-modify-write
    chip.advance(ticks(100));
    EXPECT_EQ(chip.tim2.counter(), done + 100);

    const Time due = chip.now() + ticks(8000 - done - 100);
    EXPECT_GT(due, start);
    chip.advance(due - 1 - chip.now());
    EXPECT_FALSE(chip.nvic.pending(kTim2Line));
    chip.advance(1);
    EXPECT_TRUE(chip.nvic.pending(kTim2Line));
}

// ---- Flags and interrupt requests --------------------------------------------------------------

TEST_F(TimerTest, UpdateRaisesTheLineUntilUifIsCleared) {
    RCC->APB1ENR |= kTim2En;
    TIM2->ARR = 999;
    TIM2->EGR = kUg;
    EXPECT_EQ(TIM2->SR & kUif, kUif);
    TIM2->SR = static_cast<uint16_t>(~kUif);
    TIM2->DIER |= kUie;
    TIM2->CR1 |= kCen;
    EXPECT_FALSE(chip.nvic.pending(kTim2Line));
    chip.advance(ticks(1000) - 1);
    EXPECT_FALSE(chip.nvic.pending(kTim2Line));
    chip.advance(1);
    EXPECT_TRUE(chip.nvic.pending(kTim2Line));

    NVIC->ICPR[0] = 1u << kTim2Line;  // the request stands while UIF and UIE do
    EXPECT_TRUE(chip.nvic.pending(kTim2Line));
    TIM2->EGR = 0x2;  // CC1G: CC1IF, which must survive the clearing of UIF
    TIM2->SR = static_cast<uint16_t>(~kUif);
    EXPECT_EQ(TIM2->SR & 0x3, 0x2);
    NVIC->ICPR[0] = 1u << kTim2Line;
    EXPECT_FALSE(chip.nvic.pending(kTim2Line));
}

TEST_F(TimerTest, EnablingUieOverAStaleUifRequestsAtOnce) {
    RCC->APB1ENR |= kTim2En;
    TIM2->EGR = kUg;
    TIM2->DIER = kUie;
    EXPECT_TRUE(chip.nvic.pending(kTim2Line));
}

TEST_F(TimerTest, CompareMatchSetsItsFlagOnTime) {
    pwm_on_pb0(0, 159, 40);
    TIM3->SR = 0;
    TIM3->DIER = 0x8;  // CC3IE
    const uint16_t c = chip.tim3.counter();
    ASSERT_LT(c, 40);
    const Time due = chip.now() + ticks(40 - c);
    chip.advance(due - 1 - chip.now());
    EXPECT_FALSE(chip.nvic.pending(kTim3Line));
    chip.advance(1);
    EXPECT_TRUE(chip.nvic.pending(kTim3Line));
    EXPECT_EQ(uint16_t{TIM3->SR}, 0x8);
}

// Billing the time at a write counts a toggling channel's matches though its flag stays set, and
// a frozen channel's again once its flag is cleared: the edges foreseen before the write hold.
TEST_F(TimerTest, MatchesBilledUnderASetFlagKeepTheEdgesAndSetTheFlagOnceCleared) {
    constexpr uint16_t kCcr4 = 0x40, kSr = 0x10;
    pwm_on_pb0(0, 9, 5, 3);                                     // toggle on CCR3 = 5
    TIM3->CCMR2 = static_cast<uint16_t>(TIM3->CCMR2 & 0x00FF);  // channel 4 frozen, CCR4 = 0
    chip.advance(ticks(25));
    ASSERT_EQ(TIM3->SR & 0x18, 0x18) << "CC3IF and CC4IF set and left so";
    std::mt19937 random(7);
    for (int k = 0; k < 40; ++k) {
        const Time edge = chip.gpiob.next_change(0);
        ASSERT_NE(edge, kNever);
        const Time before = chip.now() + random() % (edge - chip.now());
        chip.advance(before - chip.now());
        chip.tim3.write(kCcr4, 2, 0);  // the same value: bills the time, moves nothing
        ASSERT_EQ(chip.gpiob.next_change(0), edge) << "round " << k;
        chip.advance(edge - chip.now());
    }
    chip.tim3.write(kSr, 2, 0);
    const uint16_t c = chip.tim3.counter();
    chip.advance(ticks(10 - c) - 1);
    chip.tim3.write(kCcr4, 2, 0);
    EXPECT_EQ(chip.tim3.read(kSr, 2) & 0x10, 0) << "CC4IF waits for the counter to come to 0";
    chip.advance(ticks(10));
    chip.tim3.write(kCcr4, 2, 0);
    EXPECT_EQ(chip.tim3.read(kSr, 2) & 0x10, 0x10);
}

// A firmware poll of UIF skips to the update instead of spinning through the wait.
TEST_F(TimerTest, PollOfUpdateFlagWaitsInAFewAccesses) {
    RCC->APB1ENR |= kTim3En;
    TIM3->PSC = 7999;  // 1 kHz
    TIM3->ARR = 999;   // 1 s
    TIM3->EGR = kUg;
    TIM3->SR = 0;
    TIM3->CR1 = kCen;
    const Time start = chip.now();
    const uint64_t accesses = core.accesses();
    while (!(TIM3->SR & kUif)) {
    }
    EXPECT_GE(chip.now() - start, vchip::kS);
    EXPECT_LE(chip.now() - start, vchip::kS + 2 * kUs);
    EXPECT_LT(core.accesses() - accesses, 10u);
}

// ---- Encoder interface -------------------------------------------------------------------------

struct EncoderCase {
    const char *name;
    uint16_t sms;
    uint16_t ccer;  // polarity bits
    uint16_t psc;
    bool running;
    int first, then;  // edges, positive with B lagging A
    uint16_t count;
    bool down;
    bool wrapped;  // UIF
};

class EncoderCounting : public TimerTest, public ::testing::WithParamInterface<EncoderCase> {};

TEST_P(EncoderCounting, OnPa0Pa1) {
    const EncoderCase &c = GetParam();
    RCC->APB1ENR |= kTim2En;
    TIM2->ARR = 1440;
    TIM2->PSC = c.psc;
    TIM2->EGR = kUg;
    TIM2->SR = 0;
    TIM2->CCMR1 |= 0x0303;
    TIM2->CCER = c.ccer;
    TIM2->SMCR = c.sms;
    if (c.running)
        TIM2->CR1 |= kCen;
    vane.turn(c.first);
    vane.turn(c.then);
    chip.advance(kMs);  // time alone moves nothing
    EXPECT_EQ(uint16_t{TIM2->CNT}, c.count);
    EXPECT_EQ((TIM2->CR1 & kDir) != 0, c.down);
    EXPECT_EQ((TIM2->SR & kUif) != 0, c.wrapped);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, EncoderCounting,
    ::testing::Values(EncoderCase{"OneTurnUp", 3, 0, 0, true, 1440, 0, 1440, false, false},
                      EncoderCase{"TwoTurnsUp", 3, 0, 0, true, 2880, 0, 1439, false, true},
                      EncoderCase{"PastTopWraps", 3, 0, 0, true, 1441, 0, 0, false, true},
                      EncoderCase{"BelowZeroWraps", 3, 0, 0, true, -1, 0, 1440, true, true},
                      EncoderCase{"ThereAndBack", 3, 0, 0, true, 10, -10, 0, true, false},
                      EncoderCase{"TI1EdgesOnly", 2, 0, 0, true, 3, 0, 2, false, false},
                      EncoderCase{"TI2EdgesOnly", 1, 0, 0, true, 3, 0, 1, false, false},
                      EncoderCase{"InvertedTI1Reverses", 3, 0x2, 0, true, 4, 0, 1437, true, true},
                      EncoderCase{"InvertedTI2Reverses", 3, 0x20, 0, true, 4, 0, 1437, true, true},
                      EncoderCase{"PrescalerDividesEdges", 3, 0, 3, true, 8, 0, 2, false, false},
                      EncoderCase{"StoppedCounterIgnoresEdges", 3, 0, 0, false, 8, 0, 0, false,
                                  false}),
    [](const ::testing::TestParamInfo<EncoderCase> &info) { return std::string(info.param.name); });

// ---- TIM1 --------------------------------------------------------------------------------------

TEST_F(TimerTest, Tim1OutputsNeedTheMainOutputEnable) {
    RCC->APB2ENR |= kIopaEn | kTim1En;
    GPIOA->CRH = (GPIOA->CRH & ~0xFu) | 0xA;  // PA8
    TIM1->PSC = 1;
    TIM1->ARR = 159;
    TIM1->CCMR1 = (kPwm1 << 4) | 0x8;
    TIM1->CCR1 = 40;
    TIM1->CCER = 0x1;
    TIM1->CR1 = kArpe;
    TIM1->EGR = kUg;
    TIM1->CR1 = kArpe | kCen;
    PwmMeasure m = measure_pwm(chip, chip.gpioa, 8);
    EXPECT_TRUE(m.constant);
    EXPECT_FALSE(m.level);

    TIM1->BDTR |= kMoe;
    m = measure_pwm(chip, chip.gpioa, 8);
    ASSERT_FALSE(m.constant);
    const uint32_t hz = chip.rcc.apb2_timer_hz();
    EXPECT_EQ(m.high, vchip::cycles_to_time(40 * 2, hz));
    EXPECT_EQ(m.period, vchip::cycles_to_time(160 * 2, hz));
}

// Updates come every RCR + 1 overflows; the PWM period stays one overflow.
TEST_F(TimerTest, Tim1RepetitionCounterSpacesUpdates) {
    RCC->APB2ENR |= kIopaEn | kTim1En;
    GPIOA->CRH = (GPIOA->CRH & ~0xFu) | 0xA;  // PA8
    TIM1->ARR = 999;
    TIM1->RCR = 2;
    TIM1->CCMR1 = kPwm1 << 4;
    TIM1->CCR1 = 100;
    TIM1->CCER = 0x1;
    TIM1->BDTR = kMoe;
    TIM1->EGR = kUg;
    TIM1->SR = 0;
    TIM1->CR1 = kCen;
    const Time start = chip.now();
    chip.advance(ticks(2500));
    EXPECT_EQ(TIM1->SR & kUif, 0);  // two overflows, no update yet
    chip.advance(start + ticks(3000) - chip.now());
    EXPECT_EQ(TIM1->SR & kUif, kUif);
    const PwmMeasure m = measure_pwm(chip, chip.gpioa, 8);
    EXPECT_EQ(m.period, ticks(1000));
    EXPECT_EQ(m.high, ticks(100));
}

TEST_F(TimerTest, GeneralPurposeTimersHaveNoBreakRegister) {
    RCC->APB1ENR |= kTim3En;
    RCC->APB2ENR |= kTim1En;
    TIM1->BDTR = kMoe;
    EXPECT_EQ(uint16_t{TIM1->BDTR}, kMoe);
    EXPECT_TRUE(chip.findings.empty());
    TIM3->BDTR = kMoe;
    ASSERT_EQ(chip.findings.all().size(), 1u);
    EXPECT_EQ(chip.findings.all()[0].kind, vchip::FindingKind::NoRegister);
    chip.findings = {};
}

// ---- Clock ratio -------------------------------------------------------------------------------

// The timer converts through the rate in lowest terms; it must give what the 128-bit arithmetic
// gives, on both sides of where its own products stop fitting in 64 bits.
TEST(ClockRatio, ConvertsAsTheWideArithmeticDoes) {
    std::mt19937_64 random(12);
    for (const uint64_t hz : {1ull, 8'000'000ull, 36'000'000ull, 72'000'000ull, 64'000'000ull,
                              999'983ull, 4'294'967'295ull}) {
        vchip::ClockRatio ratio;
        ratio.set(hz);
        const uint64_t g = std::gcd(hz, uint64_t{vchip::kS});
        const uint64_t num = hz / g, den = vchip::kS / g;
        std::vector<uint64_t> times = {
            0, 1, vchip::kS - 1, vchip::kS, vchip::kMaxTime, UINT64_MAX - 1};
        std::vector<uint64_t> counts = {0, 1, hz - 1, hz, hz + 1};
        for (const int64_t d : {-2, -1, 0, 1, 2}) {
            times.push_back(UINT64_MAX / num + static_cast<uint64_t>(d));
            counts.push_back((UINT64_MAX - (num - 1)) / den + static_cast<uint64_t>(d));
        }
        for (int k = 0; k < 2000; ++k) {
            times.push_back(random() >> (random() % 64));
            counts.push_back(random() >> (random() % 64));
        }
        for (const uint64_t t : times)
            ASSERT_EQ(ratio.cycles(t), vchip::time_to_cycles(t, hz)) << hz << " Hz, " << t;
        for (const uint64_t n : counts)
            ASSERT_EQ(ratio.time_up(n), vchip::cycles_to_time_up(n, hz)) << hz << " Hz, " << n;
    }
}
