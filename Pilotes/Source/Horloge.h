// Timer base: bus clock, period and prescaler, and the update interrupts of TIM2 to TIM4.
#ifndef HORLOGE_H
#define HORLOGE_H

#include "stm32f10x.h"

// Timer bits shared by the timer base and the PWM channels built on it.
namespace timer_bits {
inline constexpr uint16_t kCen = 0x0001;  // CR1: counter on
// EGR is write-only and reads as 0: a plain store of UG forces the update event.
inline constexpr uint16_t kUg = 0x0001;
}  // namespace timer_bits

void Timer_Init(TIM_TypeDef *Timer, unsigned short Autoreload, unsigned short Prescaler);
void MyTimer_ActiveIT(TIM_TypeDef *Timer, char Prio, void (*Interrupt_fonc)(void));

extern "C" {
void TIM2_IRQHandler(void);
void TIM3_IRQHandler(void);
void TIM4_IRQHandler(void);
}

#endif
