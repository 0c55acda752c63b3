// PWM mode 1 on any channel of TIM1 to TIM4, duty cycles in whole percent of the period.
#ifndef PWM_H
#define PWM_H

#include "Horloge.h"
#include "stm32f10x.h"

void MyTimer_PWM(TIM_TypeDef *Timer, int Channel);
// The new compare value waits for the end of the running period.
int Set_DutyCycle_PWM(TIM_TypeDef *Timer, int Channel, int DutyC);

namespace pwm_detail {
inline bool valid_channel(int Channel) {
    return Channel >= 1 && Channel <= 4;
}

// One word a channel, so that a compare register is found in one load.
inline constexpr Reg16 TIM_TypeDef::*kCompare[4] = {&TIM_TypeDef::CCR1, &TIM_TypeDef::CCR2,
                                                    &TIM_TypeDef::CCR3, &TIM_TypeDef::CCR4};

// Compare value for a duty cycle in percent: signed arithmetic, truncated toward zero, with ARR
// widened before the 1 is added so that ARR 0xFFFF gives 65536 steps.
inline int compare_value(TIM_TypeDef *Timer, int DutyC) {
    const int steps = static_cast<int>(static_cast<uint16_t>(Timer->ARR)) + 1;
    return DutyC * steps / 100;
}
}  // namespace pwm_detail

// The new compare value applies at once, starting a fresh period; -1 for a bad channel, with
// nothing written. Inline: the serial interrupt sets the motor's speed through it, and a call
// with its argument shuffle would cost as much as the body.
inline int Set_DutyCycle_PWM_Plateau(TIM_TypeDef *Timer, int Channel, int DutyC) {
    const int CCR_VAL = pwm_detail::compare_value(Timer, DutyC);
    if (!pwm_detail::valid_channel(Channel)) {
        return -1;
    }
    Timer->*pwm_detail::kCompare[Channel - 1] = static_cast<uint16_t>(CCR_VAL);
    Timer->EGR = TIM_EGR_UG;
    return 0;
}

#endif
