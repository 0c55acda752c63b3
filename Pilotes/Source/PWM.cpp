/*
 * Sets a timer channel up for PWM and changes its duty cycle while it runs. MyTimer_PWM finds the
 * channel's bits in a table, makes sure the counter runs and only then hands over the pin. It
 * expects the timer's clock and period from Timer_Init. Set_DutyCycle_PWM scales by the current
 * ARR, so a new period needs the duty set again.
 */
#include "PWM.h"

#include "Portak.h"

namespace {
constexpr uint16_t kArpe = 0x0080;
constexpr uint16_t kMoe = 0x8000;

struct ChannelFields {
    Reg16 TIM_TypeDef::*mode_register;
    uint16_t mode_mask;
    unsigned mode_shift;
    uint16_t preload;
    uint16_t enable;
};

// Indexed by channel minus 1: channel 3 puts mode 6 << 4 = 0x60 in CCMR2 and sets bit 0x0100 in
// CCER.
constexpr ChannelFields kChannels[4] = {
    {&TIM_TypeDef::CCMR1, 0x0070, 4, 0x0008, 0x0001},
    {&TIM_TypeDef::CCMR1, 0x7000, 12, 0x0800, 0x0010},
    {&TIM_TypeDef::CCMR2, 0x0070, 4, 0x0008, 0x0100},
    {&TIM_TypeDef::CCMR2, 0x7000, 12, 0x0800, 0x1000},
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
    Timer->CR1 |= kArpe;
    // With preload on, the forced update copies ARR and the compare value into the working
    // registers without waiting for an overflow.
    Timer->EGR = timer_bits::kUg;
    Timer->CR1 |= timer_bits::kCen;
    GPIO_TypeDef *port;
    unsigned pin;
    if (valid && channel_pin(Timer, Channel, &port, &pin)) {
        // The port's clock must already be on, since only the pin's field is written here.
        Pinor_WriteField(port, pin, PINOR_AF_PP_2MHZ);
        if (Timer == TIM1) {
            Timer->BDTR |= kMoe;  // nothing of TIM1 reaches a pin without it
        }
    }
}

int Set_DutyCycle_PWM(TIM_TypeDef *Timer, int Channel, int DutyC) {
    // With ARR at 159, 25 percent gives 25 * 160 / 100 = 40.
    const int CCR_VAL = pwm_detail::compare_value(Timer, DutyC);
    if (pwm_detail::valid_channel(Channel)) {
        Timer->*pwm_detail::kCompare[Channel - 1] = static_cast<uint16_t>(CCR_VAL);
    }
    return 0;
}
