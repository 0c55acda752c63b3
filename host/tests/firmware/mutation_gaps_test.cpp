// Driver paths the boat itself never takes, so that no system test would notice them broken: the
// SPI driver on SPI2 (the boat's accelerometer is on SPI1), the serial handler entered with
// nothing received, the LED and push-button routines, which nothing in the firmware calls, and the
// PWM channels other than the servo's and the motor's; and two exact figures no boat run needs:
// a pin set up again from another code, and how long a SysTick wait that gives up lasts.
#include <ostream>
#include <string>
#include <vector>

#include "MySPI.h"
#include "MyUart.h"
#include "PINOR.h"
#include "PWM.h"
#include "Portak.h"
#include "clock_72mhz.h"
#include "fixture.h"
#include "pwm_probe.h"
#include "spi_slave.h"
#include "system_stm32f10x.h"
#include "systick_timeout.h"
#include "uart_wire.h"

namespace {
std::vector<int> delivered;
void record(signed char commande) {
    delivered.push_back(commande);
}

// A slave on SPI2, chip select PB12, that answers every frame after the first with 0x5A.
class Spi2DriverTest : public VirtualChipTest {
  protected:
    Spi2DriverTest() { chip.spi2.attach_device(&slave); }
    void SetUp() override { SystemInit(); }

    RecordingSlave slave{chip.scheduler, chip.gpiob, 12,
                         [](const SpiTransaction &t) { return t.mosi.size() == 1 ? 0xEE : 0x5A; }};
};

TEST_F(Spi2DriverTest, ExchangesOnSpi2WithItsOwnPinsAndClock) {
    MySPI_Init(SPI2);
    EXPECT_TRUE(chip.gpiob.level(12)) << "deselected after the set-up";
    MySPI_Clear_NSS();
    MySPI_Send(0x31);
    const char reply = MySPI_Read();
    MySPI_Set_NSS();

    EXPECT_EQ(static_cast<uint8_t>(reply), 0x5A);
    ASSERT_EQ(slave.transactions().size(), 1u);
    const SpiTransaction &t = slave.transactions()[0];
    EXPECT_EQ(t.mosi, (std::vector<uint8_t>{0x31, 0x00}));
    EXPECT_NE(t.deselected, vchip::kNever);
    for (const auto &f : t.formats) {
        EXPECT_TRUE(f.cpol && f.cpha && !f.lsb_first && !f.sixteen_bit);
        EXPECT_EQ(f.sck_hz, 281250u) << "36 MHz / 128, the rate SPI1 gets from 72 MHz / 256";
    }
    EXPECT_TRUE(spi1_frames.frames.empty());
}

// An entry without RXNE, as when the request is seen again just after the handler cleared it,
// must not hand the last character over a second time.
using SerialHandlerTest = VirtualChipTest;

TEST_F(SerialHandlerTest, EntryWithoutACharacterDeliversNothing) {
    SystemInit();
    My_USART_Config(USART1, 7500);
    uart_wire::Transmitter peer{chip.scheduler, chip.gpioa, 10, 9600};
    USART_IT_Receive_Enable(USART1);
    Init_IT_Receive(record);
    peer.send(0x41, chip.now());
    core.idle_for(2 * vchip::kMs);
    ASSERT_EQ(delivered, std::vector<int>{0x41});
    USART1_IRQHandler();
    EXPECT_EQ(delivered, std::vector<int>{0x41});
}

// One LED and button pair of the LED module, with the pins it must use.
struct LedPair {
    const char *name;
    void (*init)();
    void (*on)();
    void (*off)();
    void (*toggle)();
    int (*button)();
    char port;
    int led, button_pin;
};

void PrintTo(const LedPair &p, std::ostream *os) {
    *os << p.name;
}

class LedModuleTest : public VirtualChipTest, public ::testing::WithParamInterface<LedPair> {
  protected:
    vchip::Gpio &port() { return GetParam().port == 'A' ? chip.gpioa : chip.gpiob; }
    GPIO_TypeDef *regs() { return GetParam().port == 'A' ? GPIOA : GPIOB; }
};

TEST_P(LedModuleTest, PinsAreSetUpAndDrivenAloneAsTheRoutinesSay) {
    const LedPair &p = GetParam();
    p.init();
    EXPECT_EQ(port().config(p.led), 0x2) << "output, push-pull, 2 MHz";
    EXPECT_EQ(port().config(p.button_pin), 0x4) << "floating input";
    for (int pin = 0; pin < 16; ++pin) {
        if (pin != p.led && pin != p.button_pin) {
            EXPECT_EQ(port().config(pin), 0x4) << "pin " << pin << " left as after reset";
        }
    }

    regs()->ODR |= 0x2;  // another pin's latch, which none of the routines may touch
    p.on();
    EXPECT_TRUE(port().level(p.led));
    p.toggle();
    EXPECT_FALSE(port().level(p.led));
    p.toggle();
    EXPECT_TRUE(port().level(p.led));
    p.off();
    EXPECT_FALSE(port().level(p.led));
    EXPECT_EQ(port().odr(), 0x2u);

    port().drive(p.button_pin, true);
    EXPECT_NE(p.button(), 0);
    port().drive(p.button_pin, false);
    EXPECT_EQ(p.button(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, LedModuleTest,
    ::testing::Values(LedPair{"internal", initGPIO_Interne, allumerDEL_Interne, eteindreDEL_Interne,
                              commuterDEL_Interne, boutonAppuye_Interne, 'A', 5, 13},
                      LedPair{"external", initGPIO_Externe, allumerDEL_Externe, eteindreDEL_Externe,
                              commuterDEL_Externe, boutonAppuye_Externe, 'B', 8, 9}),
    [](const ::testing::TestParamInfo<LedPair> &info) { return std::string(info.param.name); });

// Every channel of TIM1 to TIM4 on the pin it drives without remapping.
struct PwmPin {
    int timer, channel;
    char port;
    int pin;
};

void PrintTo(const PwmPin &p, std::ostream *os) {
    *os << "TIM" << p.timer << " channel " << p.channel;
}

class PwmPinTest : public VirtualChipTest, public ::testing::WithParamInterface<PwmPin> {};

TEST_P(PwmPinTest, ChannelDrivesItsPinAndNoOther) {
    const PwmPin &p = GetParam();
    TIM_TypeDef *const timers[] = {TIM1, TIM2, TIM3, TIM4};
    TIM_TypeDef *t = timers[p.timer - 1];
    clock_at_72mhz();
    RCC->APB2ENR |= 0xC;  // ports A and B, which the PWM set-up leaves to its callers
    Timer_Init(t, 159, 17);
    MyTimer_PWM(t, p.channel);
    EXPECT_EQ(Set_DutyCycle_PWM_Plateau(t, p.channel, 25), 0);
    vchip::Gpio &port = p.port == 'A' ? chip.gpioa : chip.gpiob;
    for (vchip::Gpio *g : {&chip.gpioa, &chip.gpiob}) {
        for (int pin = 0; pin < 16; ++pin) {
            const bool driven = g == &port && pin == p.pin;
            EXPECT_EQ(g->config(pin), driven ? 0xA : 0x4) << g->name() << pin;
        }
    }
    const PwmMeasure m = measure_pwm(chip, port, p.pin);
    EXPECT_NEAR(static_cast<double>(m.high), 10e6, 1.0);  // 25 % of 160 ticks of 250 ns
    EXPECT_NEAR(static_cast<double>(m.period), 40e6, 1.0);
}

std::string pwm_pin_name(const ::testing::TestParamInfo<PwmPin> &info) {
    return "Tim" + std::to_string(info.param.timer) + "Ch" + std::to_string(info.param.channel);
}

INSTANTIATE_TEST_SUITE_P(Channels, PwmPinTest,
                         ::testing::Values(PwmPin{1, 1, 'A', 8}, PwmPin{1, 2, 'A', 9},
                                           PwmPin{1, 3, 'A', 10}, PwmPin{1, 4, 'A', 11},
                                           PwmPin{2, 1, 'A', 0}, PwmPin{2, 2, 'A', 1},
                                           PwmPin{2, 3, 'A', 2}, PwmPin{2, 4, 'A', 3},
                                           PwmPin{3, 1, 'A', 6}, PwmPin{3, 2, 'A', 7},
                                           PwmPin{3, 3, 'B', 0}, PwmPin{3, 4, 'B', 1},
                                           PwmPin{4, 1, 'B', 6}, PwmPin{4, 2, 'B', 7},
                                           PwmPin{4, 3, 'B', 8}, PwmPin{4, 4, 'B', 9}),
                         pwm_pin_name);

// Each pin is set up twice, the second code replacing every bit of the first.
using PinFieldTest = VirtualChipTest;

TEST_F(PinFieldTest, SecondSetUpReplacesTheWholeField) {
    const char codes[] = {PINOR_ANALOG,      PINOR_OUT_PP_2MHZ, PINOR_OUT_PP_50MHZ,
                          PINOR_IN_FLOATING, PINOR_IN_PULL_UP,  PINOR_AF_PP_2MHZ,
                          PINOR_AF_PP_50MHZ};
    for (const int pin : {3, 8}) {  // one pin in CRL, one in CRH
        for (const char first : codes) {
            for (const char second : codes) {
                Pinor_Init(GPIOC, static_cast<char>(pin), first);
                Pinor_Init(GPIOC, static_cast<char>(pin), second);
                EXPECT_EQ(chip.gpioc.config(pin), second)
                    << "pin " << pin << ": " << int{first} << " then " << int{second};
            }
        }
    }
}

bool never() {
    return false;
}

// A wait that gives up lasts its milliseconds of 72,000 core cycles each, to within a few polls.
class SysTickWaitTest : public VirtualChipTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SysTickWaitTest, GivesUpAfterExactlyItsMilliseconds) {
    const uint32_t ms = GetParam();
    clock_at_72mhz();
    const vchip::Time start = chip.now();
    EXPECT_FALSE(SysTick_Wait_Until(never, 72000000, ms));
    const vchip::Time waited = chip.now() - start;
    EXPECT_GE(waited, ms * vchip::kMs);
    EXPECT_LT(waited, ms * vchip::kMs + 2 * vchip::kUs);
    EXPECT_EQ(SysTick->CTRL, 0u) << "left stopped";
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SysTickWaitTest, ::testing::Values(1u, 25u, 1000u),
                         [](const auto &info) { return std::to_string(info.param) + "ms"; });

}  // namespace
