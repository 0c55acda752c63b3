/*
 * Sets up, reads and drives single GPIO pins. Pinor_Init comes first for a port, since it turns on
 * the clock without which register writes have no effect.
 */
#include "Portak.h"

void Pinor_Init(GPIO_TypeDef *GPIO, char pin, char conf) {
    if (GPIO == GPIOA) {
        RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
    } else if (GPIO == GPIOB) {
        RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
    } else if (GPIO == GPIOC) {
        RCC->APB2ENR |= RCC_APB2ENR_IOPCEN;
    } else if (GPIO == GPIOD) {
        RCC->APB2ENR |= RCC_APB2ENR_IOPDEN;
    }
    if (conf == PINOR_IN_PULL_UP) {
        Pinor_WriteField(GPIO, pin, PINOR_IN_PULL_UP);
        GPIO->ODR |= 1u << pin;  // the output latch picks the pull-up over the pull-down
    } else {
        Pinor_WriteField(GPIO, pin, conf);
    }
}

int Pinor_Read(GPIO_TypeDef *GPIO, char GPIO_Pin) {
    // The bit keeps its place: a high pin 9 reads as 512, not 1.
    return static_cast<int>(GPIO->IDR & (1u << GPIO_Pin));
}

void PINOR_PinOn(GPIO_TypeDef *GPIO, char GPIO_Pin) {
    // Reads the latch and writes it back, where Pinor_Set needs a single store.
    GPIO->ODR |= 1u << GPIO_Pin;
}

void PINOR_PinOff(GPIO_TypeDef *GPIO, char GPIO_Pin) {
    GPIO->ODR &= ~(1u << GPIO_Pin);
}

void Pinor_Toggle(GPIO_TypeDef *GPIO, char GPIO_Pin) {
    GPIO->ODR ^= 1u << GPIO_Pin;
}
