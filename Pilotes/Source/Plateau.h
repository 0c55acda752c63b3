// Turntable motor: speed as PWM on TIM3 channel 3 (PB0, 25 kHz), direction on PB5.
#ifndef PLATEAU_H
#define PLATEAU_H

#include "stm32f10x.h"

void initPlato(TIM_TypeDef *Timer, int Channel);
void Update_Motor_PWM(int Consigne, TIM_TypeDef *Timer, int Channel);

#endif
