// Sail servo on TIM4 channel 3 (PB8): 47.77 Hz pulses of 5 % to 10 % of the period.
#ifndef SERVO_H
#define SERVO_H

#include "stm32f10x.h"

void initServo(TIM_TypeDef *Timer, int Channel);
void Servo_Moteur(int angle, TIM_TypeDef *Timer, int Channel);
// Between the two, the servo keeps the pulse it has: the duty cycles written meanwhile reach it
// together, at the first period after Servo_Apply, so only the last of them is ever seen.
void Servo_Hold(TIM_TypeDef *Timer);
void Servo_Apply(TIM_TypeDef *Timer);

#endif
