// Wind vane: quadrature encoder on TIM2 (PA0, PA1) with its index on PA8, and the sail law.
#ifndef GIROUETTE_H
#define GIROUETTE_H

#include "stm32f10x.h"

void configEncoder(TIM_TypeDef *Timer);
void LocaliserZero(void);
int angleVent(TIM_TypeDef *Timer);
int vent2voile(int angle);

#endif
