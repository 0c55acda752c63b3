#include "Plateau.h"

#include "Horloge.h"
#include "PWM.h"
#include "Portak.h"

void initPlato(TIM_TypeDef *Timer, int Channel) {
    Pinor_Init(GPIOB, 5, PINOR_OUT_PP_50MHZ);
    if (Timer != TIM3) {
        return;
    }
    Timer_Init(TIM3, 159, 17);  // 72 MHz / 18 / 160: 25 kHz
    if (Channel == 3) {
        Pinor_Init(GPIOB, 0, PINOR_AF_PP_50MHZ);
        MyTimer_PWM(TIM3, 3);
    }
}

// Runs in the serial receive interrupt: the direction line by one store to BSRR, then the speed.
void Update_Motor_PWM(int Consigne, TIM_TypeDef *Timer, int Channel) {
    int duty_cycle;
    if (Consigne >= 0) {
        Pinor_Set(GPIOB, 5);
        duty_cycle = Consigne;
    } else {
        Pinor_Reset(GPIOB, 5);
        duty_cycle = -Consigne;
    }
    Set_DutyCycle_PWM_Plateau(Timer, Channel, duty_cycle);
}
