#include "Horloge.h"

namespace {
void (*TIM2_Appel)(void) = nullptr;
void (*TIM3_Appel)(void) = nullptr;
void (*TIM4_Appel)(void) = nullptr;

void serve_update(TIM_TypeDef *timer, void (*callback)(void)) {
    const uint16_t status = timer->SR;
    if ((status & TIM_SR_UIF) == 0) {
        return;
    }
    timer->SR &= static_cast<uint16_t>(~TIM_SR_UIF);
    if (callback != nullptr) {
        callback();
    }
}
}  // namespace

void Timer_Init(TIM_TypeDef *Timer, unsigned short Autoreload, unsigned short Prescaler) {
    if (Timer == TIM1) {
        RCC->APB2ENR |= RCC_APB2ENR_TIM1EN;
    } else if (Timer == TIM2) {
        RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    } else if (Timer == TIM3) {
        RCC->APB1ENR |= RCC_APB1ENR_TIM3EN;
    } else if (Timer == TIM4) {
        RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
    }
    if (Timer == TIM2 || Timer == TIM3 || Timer == TIM4) {
        Timer->CR1 |= TIM_CR1_CEN;
    }
    Timer->ARR = Autoreload;
    Timer->PSC = Prescaler;
    // The forced update loads the prescaler now, not at the next overflow. EGR is write-only and
    // reads as 0: a plain store of UG is the whole write.
    Timer->EGR = TIM_EGR_UG;
}

void MyTimer_ActiveIT(TIM_TypeDef *Timer, char Prio, void (*Interrupt_fonc)(void)) {
    IRQn_Type line;
    if (Timer == TIM2) {
        TIM2_Appel = Interrupt_fonc;
        line = TIM2_IRQn;
    } else if (Timer == TIM3) {
        TIM3_Appel = Interrupt_fonc;
        line = TIM3_IRQn;
    } else if (Timer == TIM4) {
        TIM4_Appel = Interrupt_fonc;
        line = TIM4_IRQn;
    } else {
        return;  // TIM1's lines lead to the default handler: never enable them
    }
    // The update forced by Timer_Init left UIF set; clear it so no callback fires for it.
    Timer->SR &= static_cast<uint16_t>(~TIM_SR_UIF);
    Timer->DIER |= TIM_DIER_UIE;
    NVIC_SetPriority(line, static_cast<uint32_t>(Prio));
    NVIC_EnableIRQ(line);
}

extern "C" void TIM2_IRQHandler(void) {
    serve_update(TIM2, TIM2_Appel);
}
extern "C" void TIM3_IRQHandler(void) {
    serve_update(TIM3, TIM3_Appel);
}
extern "C" void TIM4_IRQHandler(void) {
    serve_update(TIM4, TIM4_Appel);
}
