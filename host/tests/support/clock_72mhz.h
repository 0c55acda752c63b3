// The clock tree the firmware runs on, set up register by register as start-up code would:
// 72 MHz from the 8 MHz crystal through the PLL, APB1 at 36 MHz, two flash wait states.
#ifndef ORVANEL_TESTS_CLOCK_72MHZ_H
#define ORVANEL_TESTS_CLOCK_72MHZ_H

#include "stm32f10x.h"

inline void clock_at_72mhz() {
    RCC->CR |= RCC_CR_HSEON;
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
    }
    FLASH->ACR = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2;
    RCC->CFGR = RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL9;
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    RCC->CFGR |= RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}

#endif
