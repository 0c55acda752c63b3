#include "system_stm32f10x.h"

#include "stm32f10x.h"
#include "systick_timeout.h"

namespace {
constexpr uint32_t kHsiHz = 8000000;  // the core's clock until the switch
// Crystals start in about 2 ms (1 ms to several ms); one that takes up to 100 ms still gives
// 72 MHz. The margin covers the HSI's own tolerance, which this wait is timed by.
constexpr uint32_t kHseStartupTimeoutMs = 120;

// Back to the reset clock tree: HSI on and selected, prescalers undivided, HSE, CSS and PLL off.
void reset_clock_configuration() {
    RCC->CR |= RCC_CR_HSION;
    RCC->CFGR &= ~(RCC_CFGR_SW | RCC_CFGR_SWS | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 |
                   RCC_CFGR_ADCPRE | RCC_CFGR_MCO);
    RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    RCC->CR &= ~RCC_CR_HSEBYP;
    RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE);
    // Every clock interrupt off, every ready flag cleared.
    RCC->CIR = RCC_CIR_LSIRDYC | RCC_CIR_LSERDYC | RCC_CIR_HSIRDYC | RCC_CIR_HSERDYC |
               RCC_CIR_PLLRDYC | RCC_CIR_CSSC;
}

bool hse_ready() {
    return (RCC->CR & RCC_CR_HSERDY) != 0;
}

// Starts the crystal and waits for it, for a bounded time.
bool hse_started() {
    RCC->CR |= RCC_CR_HSEON;
    return SysTick_Wait_Until(hse_ready, kHsiHz, kHseStartupTimeoutMs);
}

// 72 MHz from the 8 MHz crystal through the PLL; without the crystal, nothing is changed.
void set_sysclk_to_72mhz() {
    if (!hse_started()) {
        return;  // the chip runs on, from the 8 MHz HSI
    }
    FLASH->ACR |= FLASH_ACR_PRFTBE;
    FLASH->ACR &= ~FLASH_ACR_LATENCY;
    FLASH->ACR |= FLASH_ACR_LATENCY_2;  // above 48 MHz
    RCC->CFGR &= ~RCC_CFGR_HPRE;        // AHB / 1
    RCC->CFGR &= ~RCC_CFGR_PPRE2;       // APB2 / 1
    RCC->CFGR &= ~RCC_CFGR_PPRE1;
    RCC->CFGR |= RCC_CFGR_PPRE1_DIV2;  // APB1 / 2: at most 36 MHz
    RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
    RCC->CFGR |= RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL9;  // HSE undivided x 9
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    RCC->CFGR &= ~RCC_CFGR_SW;
    RCC->CFGR |= RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}
}  // namespace

// Its own function in every build: the reset handler's first step stays a call, so that a debugger
// at reset stands in Reset_Handler.
extern "C" __attribute__((noinline)) void SystemInit(void) {
    reset_clock_configuration();
    set_sysclk_to_72mhz();
    SCB->VTOR = FLASH_BASE;
}
