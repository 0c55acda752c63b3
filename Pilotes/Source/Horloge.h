// Timer base: bus clock, period and prescaler, and the update interrupts of TIM2 to TIM4.
#ifndef HORLOGE_H
#define HORLOGE_H

#include "stm32f10x.h"

void Timer_Init(TIM_TypeDef *Timer, unsigned short Autoreload, unsigned short Prescaler);
void MyTimer_ActiveIT(TIM_TypeDef *Timer, char Prio, void (*Interrupt_fonc)(void));

extern "C" {
void TIM2_IRQHandler(void);
void TIM3_IRQHandler(void);
void TIM4_IRQHandler(void);
}

#endif
