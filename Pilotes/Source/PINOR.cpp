/*
 * Drives two LED and button pairs through fixed masks on the port registers. A pair's init routine
 * comes first, because it turns on the port clocks and sets the pin modes.
 */
#include "PINOR.h"

#include "stm32f10x.h"

namespace {
constexpr uint32_t kPortsABC = 0x1C;
constexpr uint32_t kLedInterne = 0x20;       // PA5
constexpr uint32_t kBoutonInterne = 0x2000;  // PA13
constexpr uint32_t kLedExterne = 0x100;      // PB8
constexpr uint32_t kBoutonExterne = 0x200;   // PB9
}  // namespace

void initGPIO_Interne(void) {
    RCC->APB2ENR |= kPortsABC;
    GPIOA->CRL &= ~0xF00000u;
    GPIOA->CRL |= 0x200000u;  // PA5: output, push-pull, 2 MHz
    // PA13 sits at bit (13 - 8) * 4 = 20 of CRH, hence the same mask as PA5 in CRL.
    GPIOA->CRH &= ~0xF00000u;
    GPIOA->CRH |= 0x400000u;  // PA13: floating input
}

void initGPIO_Externe(void) {
    RCC->APB2ENR |= kPortsABC;
    GPIOB->CRH &= ~0xFu;
    GPIOB->CRH |= 0x2u;  // PB8: output, push-pull, 2 MHz
    GPIOB->CRH &= ~0xF0u;
    GPIOB->CRH |= 0x40u;  // PB9: floating input
}

int boutonAppuye_Interne(void) {
    // A high pin gives 0x2000 and a low one 0, so test for nonzero, not for 1.
    return static_cast<int>(GPIOA->IDR & kBoutonInterne);
}
int boutonAppuye_Externe(void) {
    return static_cast<int>(GPIOB->IDR & kBoutonExterne);
}

void allumerDEL_Interne(void) {
    GPIOA->ODR |= kLedInterne;
}
void eteindreDEL_Interne(void) {
    GPIOA->ODR &= ~kLedInterne;
}
void commuterDEL_Interne(void) {
    GPIOA->ODR ^= kLedInterne;
}

void allumerDEL_Externe(void) {
    GPIOB->ODR |= kLedExterne;
}
void eteindreDEL_Externe(void) {
    GPIOB->ODR &= ~kLedExterne;
}
void commuterDEL_Externe(void) {
    GPIOB->ODR ^= kLedExterne;
}
