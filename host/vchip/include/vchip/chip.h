// The STM32F103RB as the firmware sees it: every modelled peripheral on one bus, wired to its
// pins, clock gate and interrupt line, all sharing one simulated clock.
#ifndef VCHIP_CHIP_H
#define VCHIP_CHIP_H

#include "vchip/adc.h"
#include "vchip/bus.h"
#include "vchip/findings.h"
#include "vchip/flash.h"
#include "vchip/gpio.h"
#include "vchip/iwdg.h"
#include "vchip/nvic.h"
#include "vchip/rcc.h"
#include "vchip/scheduler.h"
#include "vchip/spi.h"
#include "vchip/systick.h"
#include "vchip/timer.h"
#include "vchip/unmodelled.h"
#include "vchip/usart.h"

#include <memory>
#include <vector>

namespace vchip {

class Chip {
  public:
    static constexpr uint64_t kDefaultSeed = 1;
    // `seed` draws what the manuals leave unknown at power-on (SysTick's counter and reload).
    explicit Chip(uint64_t seed = kDefaultSeed);
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    Time now() const { return scheduler.now(); }
    // Lets time pass with the core doing nothing, firing every event on the way.
    void advance(Time delay) { scheduler.advance_to(scheduler.now() + delay); }

    // A system reset (RM0008 7.1.2), as the independent watchdog makes it: every peripheral
    // back to its reset values, RCC_CSR's reset flags kept with `flag` added. The core is told
    // by take_reset(), and starts again from the vector table; the memories keep what they hold.
    void system_reset(uint32_t flag);
    // True once after each system reset: for the core to restart.
    bool take_reset() {
        const bool was = reset_pending_;
        reset_pending_ = false;
        return was;
    }
    uint64_t system_resets() const { return system_resets_; }

    Scheduler scheduler;
    Findings findings;
    Bus bus{scheduler, findings};
    Flash flash{scheduler, findings};
    Rcc rcc{scheduler, findings};
    Nvic nvic{&scheduler};
    Scb scb;
    SystemTimer systick{scheduler, rcc, findings};
    Gpio gpioa{'A', &scheduler}, gpiob{'B', &scheduler}, gpioc{'C', &scheduler},
        gpiod{'D', &scheduler};
    Timer tim1{"TIM1", scheduler, rcc, nvic, true, 24};  // TIM1_BRK, then UP, TRG_COM, CC
    Timer tim2{"TIM2", scheduler, rcc, nvic, false, 28};
    Timer tim3{"TIM3", scheduler, rcc, nvic, false, 29};
    Timer tim4{"TIM4", scheduler, rcc, nvic, false, 30};
    Usart usart1{"USART1", scheduler, rcc, findings, nvic, 37, gpioa, 9, 10};
    Spi spi1{"SPI1", scheduler, rcc, findings, true, gpioa, 4, 5, 6, 7};
    Spi spi2{"SPI2", scheduler, rcc, findings, false, gpiob, 12, 13, 14, 15};
    Adc adc2{"ADC2", scheduler, rcc, findings, gpioa};
    Dbgmcu dbgmcu;
    Iwdg iwdg{scheduler, findings, dbgmcu, [this] { system_reset(Rcc::kIwdgrstf); }};

  private:
    void map_peripherals();
    void map_unmodelled();
    void wire_pins();

    std::vector<std::unique_ptr<UnmodelledBlock>> unmodelled_;
    bool reset_pending_ = false;
    uint64_t system_resets_ = 0;
};

}  // namespace vchip

#endif
