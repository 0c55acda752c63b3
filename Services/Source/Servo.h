// Sail servo on TIM4 channel 3 (PB8): 47.77 Hz pulses of 5 % to 10 % of the period.
#ifndef SERVO_H
#define SERVO_H

#include "stm32f10x.h"

void initServo(TIM_TypeDef *Timer, int Channel);
void Servo_Moteur(int angle, TIM_TypeDef *Timer, int Channel);

#endif
