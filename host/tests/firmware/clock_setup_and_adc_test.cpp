// The device support's clock set-up, with a good and a dead crystal, and the battery driver on
// top of it: converter set-up, continuous conversion of PA2 and the line it sends.
#include <string>

#include "ADC.h"
#include "MyUart.h"
#include "fixture.h"
#include "stm32f10x.h"
#include "system_stm32f10x.h"
#include "uart_wire.h"

using vchip::kMs;
using vchip::Time;

namespace {
constexpr uint32_t M = 1000000;

class ClockSetupTest : public VirtualChipTest {};

TEST_F(ClockSetupTest, LeavesSeventyTwoMegahertzAndTheVectorTableInFlash) {
    ASSERT_TRUE(core.run(SystemInit, 10 * kMs));
    EXPECT_EQ(chip.rcc.sysclk_hz(), 72 * M);
    EXPECT_EQ(chip.rcc.hclk_hz(), 72 * M);
    EXPECT_EQ(chip.rcc.pclk1_hz(), 36 * M);
    EXPECT_EQ(chip.rcc.pclk2_hz(), 72 * M);
    EXPECT_EQ(chip.rcc.apb1_timer_hz(), 72 * M);
    EXPECT_EQ(chip.flash.latency(), 2u);
    EXPECT_NE(FLASH->ACR & FLASH_ACR_PRFTBE, 0u);
    EXPECT_EQ(chip.scb.vtor(), 0x08000000u);
}

// The wait for the crystal is timed by SysTick at the HSI's 8 MHz, whatever the polls cost.
TEST_F(ClockSetupTest, DeadCrystalGivesUpAfterItsTimeOutAndStaysOnTheHsi) {
    chip.rcc.set_crystal_ok(false);
    ASSERT_TRUE(core.run(SystemInit, 1000 * kMs)) << "the wait for the crystal has a time-out";
    EXPECT_GE(chip.now(), 120 * kMs);
    EXPECT_LT(chip.now(), 122 * kMs);
    for (const uint32_t hz : {chip.rcc.sysclk_hz(), chip.rcc.hclk_hz(), chip.rcc.pclk1_hz(),
                              chip.rcc.pclk2_hz(), chip.rcc.apb1_timer_hz()}) {
        EXPECT_EQ(hz, 8 * M);
    }
    EXPECT_EQ(RCC->CR & RCC_CR_PLLON, 0u);
    EXPECT_EQ(SysTick->CTRL, 0u) << "SysTick is left stopped";
    EXPECT_EQ(SysTick->LOAD, 0u);
    EXPECT_EQ(chip.scb.vtor(), 0x08000000u);
}

class BatteryTest : public VirtualChipTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(core.run(SystemInit, 10 * kMs));
        RCC->APB2ENR |= 0x4;  // the port clock, on before the serial port's pins are set up
        My_USART_Config(USART1, 7500);
        ASSERT_TRUE(core.run(initADC, chip.now() + 1 * kMs));
    }
    // What a call of sendinfoADC puts on the line.
    std::string line_sent() {
        const size_t first = usart1_sent.frames.size();
        EXPECT_TRUE(core.run(sendinfoADC, chip.now() + 100 * kMs));
        chip.advance(3 * kMs);  // the last characters leave the shift register
        return uart_wire::text_of(usart1_sent.frames).substr(first);
    }
};

TEST_F(BatteryTest, SetUpClocksTheConverterAt12MHzCalibratesOnceAndConvertsPa2) {
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_ADCPRE, RCC_CFGR_ADCPRE_DIV6);
    EXPECT_EQ(chip.rcc.adc_hz(), 12 * M);
    EXPECT_EQ(chip.gpioa.config(2), 0x0) << "analog input";
    EXPECT_EQ(chip.adc2.calibrations(), 1u);
    EXPECT_TRUE(chip.adc2.calibrated()) << "after power-up, and long enough after it";
    EXPECT_TRUE(chip.adc2.converting());

    // Continuous: each new voltage shows in DR with no new start from the firmware.
    const struct {
        double volts;
        int raw;
    } cases[] = {{1.1, 1365}, {3.3, 4095}, {0.0, 0}, {2.2, 2730}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volts);
        chip.gpioa.set_voltage(2, c.volts);
        chip.advance(10 * vchip::kUs);
        EXPECT_EQ(recupADC(), c.raw);
    }
    EXPECT_EQ(chip.adc2.calibrations(), 1u);
}

// The report scales the raw reading by 13 V over the full-scale code 4095, truncating.
TEST_F(BatteryTest, ReportsWholeVoltsOfTheBatteryOnEveryCall) {
    struct Case {
        double battery_volts;  // 13 V gives 3.3 V at PA2
        const char *line;
    };
    const Case cases[] = {
        {0.0, "Tension de la pile : 0V\r\n"},   {13.0, "Tension de la pile : 13V\r\n"},
        {12.6, "Tension de la pile : 12V\r\n"}, {5.0, "Tension de la pile : 5V\r\n"},
        {4.8, "Tension de la pile : 4V\r\n"},   {4.8, "Tension de la pile : 4V\r\n"},  // unchanged
        {15.0, "Tension de la pile : 13V\r\n"},  // beyond full scale: the converter clamps
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.battery_volts);
        chip.gpioa.set_voltage(2, c.battery_volts * 3.3 / 13.0);
        chip.advance(10 * vchip::kUs);
        EXPECT_EQ(line_sent(), c.line);
    }
}

}  // namespace
