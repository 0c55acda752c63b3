// PWM mode 1 on any channel of TIM1 to TIM4, duty cycles in whole percent of the period.
#ifndef PWM_H
#define PWM_H

#include "stm32f10x.h"

void MyTimer_PWM(TIM_TypeDef *Timer, int Channel);
// The new compare value waits for the end of the running period.
int Set_DutyCycle_PWM(TIM_TypeDef *Timer, int Channel, int DutyC);
// The new compare value applies at once, starting a fresh period; -1 for a bad channel.
int Set_DutyCycle_PWM_Plateau(TIM_TypeDef *Timer, int Channel, int DutyC);

#endif
