// The clock tree as start-up code sees it: oscillator and PLL ready flags that take their time
// (or never come), the switch, the resulting bus clocks and the flash wait states they need.
#include <ostream>
#include <string>

#include "clock_72mhz.h"
#include "fixture.h"
#include "stm32f10x.h"

using vchip::FindingKind;
using vchip::kMs;
using vchip::kUs;
using vchip::Time;

namespace {
constexpr uint32_t kSwHse = 0x1, kSwsHse = 0x4;

void wait_hse() {
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
    }
}
void wait_pll() {
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
}
void wait_sws_pll() {
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}

class ClockTest : public VirtualChipTest {
  protected:
    // Runs a wait with a time-out of `limit`; true if it ended by itself.
    bool wait(void (*poll)(), Time limit = 20 * kMs) { return core.run(poll, chip.now() + limit); }
};

struct CrystalCase {
    const char *name;
    bool alive;
    Time startup;  // kNever: the model's own figure, left as it is
    Time ready_after;
    friend std::ostream &operator<<(std::ostream &os, const CrystalCase &c) { return os << c.name; }
};

class CrystalTest : public ClockTest, public ::testing::WithParamInterface<CrystalCase> {};

TEST_P(CrystalTest, ReportsReadyAfterItsStartUpTimeUnlessDead) {
    const CrystalCase &c = GetParam();
    chip.rcc.set_crystal_ok(c.alive);
    if (c.startup != vchip::kNever)
        chip.rcc.set_crystal_startup(c.startup);
    RCC->CR |= RCC_CR_HSEON;
    const Time on = chip.now();
    if (c.ready_after > 0) {
        EXPECT_EQ(RCC->CR & RCC_CR_HSERDY, 0u);
    }
    EXPECT_EQ(wait(wait_hse), c.alive);
    if (c.alive) {
        EXPECT_GE(chip.now() - on, c.ready_after);
        EXPECT_LE(chip.now() - on, c.ready_after + 1 * kUs) << "found by the next poll";
    } else {
        EXPECT_GE(chip.now(), on + 20 * kMs) << "the run ends at its deadline";
        EXPECT_EQ(RCC->CR & RCC_CR_HSERDY, 0u);
    }
    EXPECT_EQ(chip.rcc.sysclk_hz(), 8000000u);
}

// By default the STM32F103 datasheet's typical tSU(HSE) for an 8 MHz crystal: 2 ms.
INSTANTIATE_TEST_SUITE_P(StartUps, CrystalTest,
                         ::testing::Values(CrystalCase{"DatasheetTypical", true, vchip::kNever,
                                                       2 * kMs},
                                           CrystalCase{"Slow", true, 7 * kMs, 7 * kMs},
                                           CrystalCase{"Instant", true, 0, 0},
                                           CrystalCase{"Dead", false, vchip::kNever, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct PllCase {
    uint32_t pllsrc;
    bool crystal_ok;
    bool locks;
};

class PllTest : public ClockTest, public ::testing::WithParamInterface<PllCase> {};

TEST_P(PllTest, LocksOnlyOnceItsInputRuns) {
    const PllCase c = GetParam();
    chip.rcc.set_crystal_ok(c.crystal_ok);
    if (c.pllsrc) {
        RCC->CR |= RCC_CR_HSEON;
    }
    const Time hse_on = chip.now();
    RCC->CFGR = c.pllsrc | RCC_CFGR_PLLMULL9;
    RCC->CR |= RCC_CR_PLLON;
    const Time on = chip.now();
    EXPECT_EQ(RCC->CR & RCC_CR_PLLRDY, 0u);
    EXPECT_EQ(wait(wait_pll), c.locks);
    if (c.locks) {
        // The datasheet's tLOCK, 200 us, from the moment its input runs.
        const Time input = c.pllsrc ? hse_on + vchip::Rcc::kHseStartup : on;
        EXPECT_GE(chip.now(), input + 200 * kUs);
        EXPECT_LE(chip.now(), input + 201 * kUs);
        if (c.pllsrc) {
            EXPECT_NE(RCC->CR & RCC_CR_HSERDY, 0u) << "locked before its input ran";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, PllTest,
                         ::testing::Values(PllCase{0, true, true},  // HSI / 2
                                           PllCase{RCC_CFGR_PLLSRC, true, true},
                                           PllCase{RCC_CFGR_PLLSRC, false, false}),
                         [](const auto &info) {
                             if (!info.param.pllsrc)
                                 return "FromHsi";
                             return info.param.crystal_ok ? "FromHse" : "FromDeadHse";
                         });

TEST_F(ClockTest, SwitchIsMirroredInSwsOnlyWhenTheSourceIsReady) {
    RCC->CFGR = kSwHse;
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, 0u) << "HSE is off: the chip stays on the HSI";
    RCC->CR |= RCC_CR_HSEON;
    ASSERT_TRUE(wait(wait_hse));
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, kSwsHse) << "the switch completes when HSE is ready";

    FLASH->ACR = FLASH_ACR_LATENCY_2;
    RCC->CFGR = RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL9 | RCC_CFGR_SW_PLL;
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, kSwsHse) << "the PLL is off";
    RCC->CR |= RCC_CR_PLLON;
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, kSwsHse) << "the PLL is not locked yet";
    EXPECT_EQ(chip.rcc.sysclk_hz(), 8000000u);
    ASSERT_TRUE(wait(wait_sws_pll));
    EXPECT_NE(RCC->CR & RCC_CR_PLLRDY, 0u);
    EXPECT_EQ(chip.rcc.sysclk_hz(), 72000000u);

    // What feeds the system clock cannot be switched off, nor the PLL set up again while it runs.
    RCC->CR &= ~(RCC_CR_PLLON | RCC_CR_HSEON);
    RCC->CFGR |= RCC_CFGR_PLLMULL;
    EXPECT_EQ(RCC->CR & (RCC_CR_PLLRDY | RCC_CR_HSERDY), RCC_CR_PLLRDY | RCC_CR_HSERDY);
    EXPECT_EQ(chip.rcc.sysclk_hz(), 72000000u);
}

// RM0008 7.3.1: HSEBYP is written only while the HSE is off. Bypassed, the oscillator expects a
// clock on OSC_IN; this board's crystal gives none, so the HSE never becomes ready.
TEST_F(ClockTest, HseBypassIsSetWithTheHseOffAndGivesNoClockFromACrystal) {
    RCC->CR |= RCC_CR_HSEON;
    RCC->CR |= RCC_CR_HSEBYP;
    EXPECT_EQ(RCC->CR & RCC_CR_HSEBYP, 0u) << "not while the HSE runs";
    ASSERT_TRUE(wait(wait_hse));
    RCC->CR &= ~RCC_CR_HSEON;
    RCC->CR |= RCC_CR_HSEBYP;
    EXPECT_NE(RCC->CR & RCC_CR_HSEBYP, 0u);
    RCC->CR |= RCC_CR_HSEON;
    EXPECT_FALSE(wait(wait_hse)) << "nothing drives OSC_IN";
    RCC->CR &= ~RCC_CR_HSEBYP;
    EXPECT_NE(RCC->CR & RCC_CR_HSEBYP, 0u) << "and it cannot be undone with the HSE on";
}

// RM0008 7.3.10: the reset flags stand until RMVF clears them.
TEST_F(ClockTest, ResetFlagsClearOnlyWithRmvf) {
    EXPECT_EQ(RCC->CSR, 0x0C000000u) << "power-on and pin reset";
    RCC->CSR = 0;
    EXPECT_EQ(RCC->CSR, 0x0C000000u);
    RCC->CSR = 1u << 24;
    EXPECT_EQ(RCC->CSR, 0u) << "RMVF itself reads 0";
}

TEST_F(ClockTest, UsualSetUpGivesTheFirmwaresClockFigures) {
    struct Figures {
        uint32_t sysclk, hclk, pclk1, pclk2, tim2to4, tim1, adc;
    };
    const auto figures = [this] {
        const vchip::Rcc &r = chip.rcc;
        return Figures{r.sysclk_hz(),     r.hclk_hz(),       r.pclk1_hz(), r.pclk2_hz(),
                       r.apb1_timer_hz(), r.apb2_timer_hz(), r.adc_hz()};
    };
    const auto expect = [](const Figures &got, const Figures &want) {
        EXPECT_EQ(got.sysclk, want.sysclk);
        EXPECT_EQ(got.hclk, want.hclk);
        EXPECT_EQ(got.pclk1, want.pclk1);
        EXPECT_EQ(got.pclk2, want.pclk2);
        EXPECT_EQ(got.tim2to4, want.tim2to4);
        EXPECT_EQ(got.tim1, want.tim1);
        EXPECT_EQ(got.adc, want.adc);
    };
    constexpr uint32_t M = 1000000;
    expect(figures(), {8 * M, 8 * M, 8 * M, 8 * M, 8 * M, 8 * M, 4 * M});
    clock_at_72mhz();
    // APB1 divided: its timers run at twice PCLK1. The ADC keeps its reset prescaler, /2.
    expect(figures(), {72 * M, 72 * M, 36 * M, 72 * M, 72 * M, 72 * M, 36 * M});

    const uint32_t adc_hz[] = {36 * M, 18 * M, 12 * M, 9 * M};
    for (uint32_t adcpre = 0; adcpre < 4; ++adcpre) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_ADCPRE) | (adcpre << 14);
        EXPECT_EQ(chip.rcc.adc_hz(), adc_hz[adcpre]);
    }
}

TEST_F(ClockTest, TooFewFlashWaitStatesForTheSystemClockIsAFinding) {
    struct Case {
        uint32_t pllmul_bits;  // PLL x(bits + 2) from the 8 MHz crystal
        uint32_t latency;
        bool finding;
    };
    const Case cases[] = {
        {7, 2, false}, {7, 1, true}, {7, 0, true},  // 72 MHz
        {4, 1, false}, {4, 0, true},                // 48 MHz: one wait state is enough
        {5, 1, true},                               // 56 MHz
        {1, 0, false}, {2, 0, true},                // 24 MHz, 32 MHz
    };
    RCC->CR |= RCC_CR_HSEON;
    ASSERT_TRUE(wait(wait_hse));
    for (const Case &c : cases) {
        SCOPED_TRACE((c.pllmul_bits + 2) * 8);
        FLASH->ACR = FLASH_ACR_PRFTBE | c.latency;
        RCC->CFGR = RCC_CFGR_PLLSRC | (c.pllmul_bits << 18);
        RCC->CR |= RCC_CR_PLLON;
        RCC->CFGR |= RCC_CFGR_SW_PLL;
        ASSERT_TRUE(wait(wait_sws_pll));
        EXPECT_EQ(chip.rcc.sysclk_hz(), (c.pllmul_bits + 2) * 8000000);
        if (c.finding) {
            ASSERT_EQ(chip.findings.all().size(), 1u);
            EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::ClockOutOfRange);
            EXPECT_EQ(chip.findings.all()[0].address, 0x40022000u);
        } else {
            EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();
        }
        chip.findings = {};
        RCC->CFGR &= ~RCC_CFGR_SW;  // back to the HSI, then the PLL off for the next case
        RCC->CR &= ~RCC_CR_PLLON;
    }
}

}  // namespace
