#include "Servo.h"

#include "Horloge.h"
#include "PWM.h"
#include "Portak.h"

void initServo(TIM_TypeDef *Timer, int Channel) {
    if (Timer != TIM4) {
        return;
    }
    Timer_Init(TIM4, 0xFFFF, 22);  // 72 MHz / 23 / 65536: a 20.935 ms period
    if (Channel == 3) {
        // Port B's clock first: the PWM set-up rewrites PB8 but does not enable the port.
        Pinor_Init(GPIOB, 8, PINOR_AF_PP_50MHZ);
        MyTimer_PWM(TIM4, 3);
    }
}

void Servo_Moteur(int angle, TIM_TypeDef *Timer, int Channel) {
    const int dutyCycle = (angle * 5 + 450) / 90;  // 0 degrees: 5 %, 90 degrees: 10 %
    Set_DutyCycle_PWM(Timer, Channel, dutyCycle);
}

void Servo_Hold(TIM_TypeDef *Timer) {
    Timer->CR1 |= TIM_CR1_UDIS;  // the counter runs on, no preload transfer
}

void Servo_Apply(TIM_TypeDef *Timer) {
    Timer->CR1 &= static_cast<uint16_t>(~TIM_CR1_UDIS);
}
