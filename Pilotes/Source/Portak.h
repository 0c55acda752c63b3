// GPIO pin driver: configuration codes, pin set-up, read and drive.
#ifndef PORTAK_H
#define PORTAK_H

#include "stm32f10x.h"

// The chip's four-bit per-pin field, CNF in bits 3-2 and MODE in bits 1-0.
constexpr char PINOR_ANALOG = 0x0;
constexpr char PINOR_OUT_PP_2MHZ = 0x2;
constexpr char PINOR_OUT_PP_50MHZ = 0x3;
constexpr char PINOR_IN_FLOATING = 0x4;
constexpr char PINOR_IN_PULL_UP = 0x8;
constexpr char PINOR_AF_PP_2MHZ = 0xA;
constexpr char PINOR_AF_PP_50MHZ = 0xB;

void Pinor_Init(GPIO_TypeDef *GPIO, char pin, char conf);
int Pinor_Read(GPIO_TypeDef *GPIO, char GPIO_Pin);
void PINOR_PinOn(GPIO_TypeDef *GPIO, char GPIO_Pin);
void PINOR_PinOff(GPIO_TypeDef *GPIO, char GPIO_Pin);
void Pinor_Toggle(GPIO_TypeDef *GPIO, char GPIO_Pin);

// One store each to the set or the reset half of BSRR, so no other pin of the port can be
// disturbed. Inline: the serial interrupt drives the motor's direction line through them, and
// every instruction between its entry and the new duty counts.
inline void Pinor_Set(GPIO_TypeDef *GPIO, char GPIO_Pin) {
    GPIO->BSRR = 1u << GPIO_Pin;
}
inline void Pinor_Reset(GPIO_TypeDef *GPIO, char GPIO_Pin) {
    GPIO->BSRR = 1u << (GPIO_Pin + 16);
}

// Gives one pin of a port its configuration code, without touching the port clock: the field is
// cleared, then the code is ORed in, two read-modify-writes of CRL (pins 0-7) or CRH (8-15).
inline void Pinor_WriteField(GPIO_TypeDef *GPIO, unsigned pin, uint32_t conf) {
    Reg32 &reg = (pin <= 7) ? GPIO->CRL : GPIO->CRH;
    const unsigned shift_pin = (pin <= 7) ? pin * 4 : pin * 4 - 32;
    reg &= ~(0xFu << shift_pin);
    reg |= conf << shift_pin;
}

#endif
