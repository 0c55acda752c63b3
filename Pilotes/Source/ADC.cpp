#include "ADC.h"

#include <cstdio>

#include "MyUart.h"
#include "stm32f10x.h"

namespace {
constexpr uint32_t kFullScale = 4095;  // 13 V at the battery gives full scale at PA2
constexpr int kFullScaleVolts = 13;
}  // namespace

void initADC(void) {
    RCC->APB2ENR |= RCC_APB2ENR_ADC2EN;
    RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
    // 72 MHz / 6 = 12 MHz: the reset divider (/2) would clock the converter beyond its 14 MHz.
    RCC->CFGR &= ~RCC_CFGR_ADCPRE;
    RCC->CFGR |= RCC_CFGR_ADCPRE_DIV6;
    ADC2->CR2 |= ADC_CR2_ADON;  // wakes the converter
    // Code 0: PA2 an analog input.
    GPIOA->CRL &= ~(GPIO_CRL_MODE2 | GPIO_CRL_CNF2);
    ADC2->CR2 |= ADC_CR2_EXTTRIG;
    ADC2->CR2 |= ADC_CR2_EXTSEL_SWSTART;
    ADC2->CR2 |= ADC_CR2_CONT;
    ADC2->SQR3 = 2;
    ADC2->CR1 |= ADC_CR1_AWDEN;
    ADC2->HTR &= ~ADC_HTR_HT;
    // Calibrate once after power-up; the steps above gave it the two ADC clocks it needs first.
    ADC2->CR2 |= ADC_CR2_CAL;
    while ((ADC2->CR2 & ADC_CR2_CAL) != 0) {
    }
    ADC2->CR2 |= ADC_CR2_ADON;  // ADON alone, the converter on: starts the continuous conversions
}

int recupADC(void) {
    const int data = static_cast<int>(ADC2->DR);
    return data;
}

// Its own function in every build, however the image is optimised: a debugger stops at it, and
// the image's figures time the loop's transmission by it.
__attribute__((noinline)) void sendinfoADC(void) {
    const int valu = recupADC();
    // The raw reading over the full-scale code, not the watchdog threshold the set-up clears.
    const int tension =
        static_cast<int>(static_cast<uint32_t>(valu) * kFullScaleVolts / kFullScale);
    char meld2[50];
    std::snprintf(meld2, sizeof meld2, "Tension de la pile : %dV\r\n", tension);
    USART_Send_String(USART1, meld2);
}
