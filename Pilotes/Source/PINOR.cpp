/*
 * Drives two LEDs and reads two buttons by direct register access. The init routine of a pair has
 * to run before its other routines: it turns on the port clocks and sets the pin modes, while the
 * rest only touch IDR or ODR.
 */
#include "PINOR.h"

#include "stm32f10x.h"

namespace {
constexpr uint32_t kPortsABC = RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN | RCC_APB2ENR_IOPCEN;
constexpr uint32_t kLedInterne = 1u << 5;      // PA5
constexpr uint32_t kBoutonInterne = 1u << 13;  // PA13
constexpr uint32_t kLedExterne = 1u << 8;      // PB8
constexpr uint32_t kBoutonExterne = 1u << 9;   // PB9
constexpr uint32_t kOutPushPull2MHz = 0x2;     // the pin configuration codes of the GPIO driver
constexpr uint32_t kInFloating = 0x4;

// A configuration code in the field of `pin` in its register, CRL or CRH.
constexpr uint32_t field(unsigned pin, uint32_t code) {
    // Eight pins share a register, four bits each: pin 13 gives 13 % 8 * 4 = 20, so code 0x4
    // becomes 0x400000 in CRH.
    return code << (pin % 8 * 4);
}
}  // namespace

void initGPIO_Interne(void) {
    RCC->APB2ENR |= kPortsABC;
    GPIOA->CRL &= ~(GPIO_CRL_MODE5 | GPIO_CRL_CNF5);
    GPIOA->CRL |= field(5, kOutPushPull2MHz);
    GPIOA->CRH &= ~(GPIO_CRH_MODE13 | GPIO_CRH_CNF13);
    GPIOA->CRH |= field(13, kInFloating);
}

void initGPIO_Externe(void) {
    RCC->APB2ENR |= kPortsABC;
    GPIOB->CRH &= ~(GPIO_CRH_MODE8 | GPIO_CRH_CNF8);
    GPIOB->CRH |= field(8, kOutPushPull2MHz);
    GPIOB->CRH &= ~(GPIO_CRH_MODE9 | GPIO_CRH_CNF9);
    GPIOB->CRH |= field(9, kInFloating);
}

int boutonAppuye_Interne(void) {
    // Masked but not shifted: a high pin gives 8192 and a low one 0, so compare with zero, not
    // with 1.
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
