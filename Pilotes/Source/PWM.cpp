/*
 * Puts a timer channel into PWM and sets its duty cycle. MyTimer_PWM finds the channel's register
 * fields in a table, starts the timer and then hands it the pin. Timer_Init has to run first, as
 * it turns on the timer's clock and sets the period.
 */
#include "PWM.h"

#include "Portak.h"

namespace {
struct ChannelFields {
    // Two channels share each mode register, and the shift picks the half: mode 6 becomes 0x60 for
    // channel 3 and 0x6000 for channel 4.
    Reg16 TIM_TypeDef::*mode_register;
    uint16_t mode_mask;
    unsigned mode_shift;
    uint16_t preload;
    uint16_t enable;
};

constexpr ChannelFields kChannels[4] = {
    {&TIM_TypeDef::CCMR1, TIM_CCMR1_OC1M, 4, TIM_CCMR1_OC1PE, TIM_CCER_CC1E},
    {&TIM_TypeDef::CCMR1, TIM_CCMR1_OC2M, 12, TIM_CCMR1_OC2PE, TIM_CCER_CC2E},
    {&TIM_TypeDef::CCMR2, TIM_CCMR2_OC3M, 4, TIM_CCMR2_OC3PE, TIM_CCER_CC3E},
    {&TIM_TypeDef::CCMR2, TIM_CCMR2_OC4M, 12, TIM_CCMR2_OC4PE, TIM_CCER_CC4E},
};

// The pin each channel drives without remapping; false for a timer that is none of TIM1-TIM4.
bool channel_pin(const TIM_TypeDef *Timer, int Channel, GPIO_TypeDef **port, unsigned *pin) {
    const auto index = static_cast<unsigned>(Channel - 1);
    if (Timer == TIM1) {
        *port = GPIOA;
        *pin = 8 + index;
    } else if (Timer == TIM2) {
        *port = GPIOA;
        *pin = index;
    } else if (Timer == TIM3) {
        *port = index < 2 ? GPIOA : GPIOB;
        *pin = index < 2 ? 6 + index : index - 2;
    } else if (Timer == TIM4) {
        *port = GPIOB;
        *pin = 6 + index;
    } else {
        return false;
    }
    return true;
}

}  // namespace

void MyTimer_PWM(TIM_TypeDef *Timer, int Channel) {
    const int pwrmd = 6;  // OCxM = 110, PWM mode 1
    const bool valid = pwm_detail::valid_channel(Channel);
    if (valid) {
        const ChannelFields &f = kChannels[Channel - 1];
        Timer->*f.mode_register &= static_cast<uint16_t>(~f.mode_mask);
        Timer->*f.mode_register |= static_cast<uint16_t>(pwrmd << f.mode_shift);
        Timer->*f.mode_register |= f.preload;
        Timer->CCER |= f.enable;
    }
    Timer->CR1 |= TIM_CR1_ARPE;
    // With preload on, this update loads the period and compare values now instead of at the next
    // overflow.
    Timer->EGR = TIM_EGR_UG;
    Timer->CR1 |= TIM_CR1_CEN;
    GPIO_TypeDef *port;
    unsigned pin;
    // The channel test comes first because channel_pin relies on it; port and pin hold values only
    // when both succeed.
    if (valid && channel_pin(Timer, Channel, &port, &pin)) {
        Pinor_WriteField(port, pin, PINOR_AF_PP_2MHZ);
        if (Timer == TIM1) {
            Timer->BDTR |= TIM_BDTR_MOE;  // nothing of TIM1 reaches a pin without it
        }
    }
}

int Set_DutyCycle_PWM(TIM_TypeDef *Timer, int Channel, int DutyC) {
    // With ARR 159, 25 percent gives 25 * 160 / 100 = 40; 100 percent gives 160, which the counter
    // never reaches, so the output stays high.
    const int CCR_VAL = pwm_detail::compare_value(Timer, DutyC);
    if (pwm_detail::valid_channel(Channel)) {
        Timer->*pwm_detail::kCompare[Channel - 1] = static_cast<uint16_t>(CCR_VAL);
    }
    return 0;
}
