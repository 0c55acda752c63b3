#include "ADC.h"

#include <cstdio>

#include "MyUart.h"
#include "stm32f10x.h"

namespace {
constexpr uint32_t kAdon = 0x1;
constexpr uint32_t kCont = 0x2;
constexpr uint32_t kCal = 0x4;
constexpr uint32_t kExtsel_Swstart = 0xE0000;
constexpr uint32_t kExttrig = 0x100000;
constexpr uint32_t kAwden = 0x800000;
constexpr uint32_t kFullScale = 4095;  // 13 V at the battery gives full scale at PA2
constexpr int kFullScaleVolts = 13;
}  // namespace

void initADC(void) {
    RCC->APB2ENR |= 0x400;
    RCC->APB2ENR |= 0x4;
    // 72 MHz / 6 = 12 MHz: the reset divider (/2) would clock the converter beyond its 14 MHz.
    RCC->CFGR &= ~RCC_CFGR_ADCPRE;
    RCC->CFGR |= RCC_CFGR_ADCPRE_DIV6;
    ADC2->CR2 |= kAdon;     // wakes the converter
    GPIOA->CRL &= ~0xF00u;  // PA2 analog input
    ADC2->CR2 |= kExttrig;
    ADC2->CR2 |= kExtsel_Swstart;
    ADC2->CR2 |= kCont;
    ADC2->SQR3 = 2;
    ADC2->CR1 |= kAwden;
    ADC2->HTR &= ~0xFFFu;
    // Calibrate once after power-up; the steps above gave it the two ADC clocks it needs first.
    ADC2->CR2 |= kCal;
    while ((ADC2->CR2 & kCal) != 0) {
    }
    ADC2->CR2 |= kAdon;  // ADON alone, the converter on: starts the continuous conversions
}

int recupADC(void) {
    const int data = static_cast<int>(ADC2->DR);
    return data;
}

void sendinfoADC(void) {
    const int valu = recupADC();
    // The raw reading over the full-scale code, not the watchdog threshold the set-up clears.
    const int tension =
        static_cast<int>(static_cast<uint32_t>(valu) * kFullScaleVolts / kFullScale);
    char meld2[50];
    std::snprintf(meld2, sizeof meld2, "Tension de la pile : %dV\r\n", tension);
    USART_Send_String(USART1, meld2);
}
