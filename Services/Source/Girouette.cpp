#include "Girouette.h"

#include "Horloge.h"
#include "Portak.h"

namespace {
constexpr unsigned short kCountsPerTurn = 1440;  // 360 lines, both edges of both phases
}

void configEncoder(TIM_TypeDef *Timer) {
    Timer_Init(Timer, 0, 0);
    Timer->CCMR1 |= TIM_CCMR1_CC1S;  // CC1S = 11
    Timer->CCMR1 |= TIM_CCMR1_CC2S;  // CC2S = 11
    // Neither input inverted, neither filtered.
    Timer->CCER &= static_cast<uint16_t>(~(TIM_CCER_CC1P | TIM_CCER_CC1NP));
    Timer->CCMR1 &= static_cast<uint16_t>(~TIM_CCMR1_IC1F);
    Timer->CCER &= static_cast<uint16_t>(~(TIM_CCER_CC2P | TIM_CCER_CC2NP));
    Timer->CCMR1 &= static_cast<uint16_t>(~TIM_CCMR1_IC2F);
    Timer->SMCR &= static_cast<uint16_t>(~TIM_SMCR_SMS);
    Timer->SMCR |= TIM_SMCR_SMS_ENCODER3;  // every edge of both inputs
    Timer->CR1 |= TIM_CR1_CEN;
    // The counter runs 0 to 1439: exactly one turn, so that a turn of the vane on the hull
    // brings the count back where it was. A top of 1440 would lose a count every turn.
    Timer->ARR = kCountsPerTurn - 1;
    Pinor_Init(GPIOA, 0, PINOR_IN_FLOATING);
    Pinor_Init(GPIOA, 1, PINOR_IN_FLOATING);
    Pinor_Init(GPIOA, 8, PINOR_IN_PULL_UP);
}

void LocaliserZero(void) {
    int Z_trouve = 0;
    while (Z_trouve != 1) {
        if (Pinor_Read(GPIOA, 8) != 0) {
            TIM2->CNT = 0;
            Z_trouve = 1;
        }
    }
}

// Its own function in every build: the first call of each loop pass, by which the image's figures
// count the passes.
__attribute__((noinline)) int angleVent(TIM_TypeDef *Timer) {
    const uint32_t counter = static_cast<uint16_t>(Timer->CNT);
    int angle = static_cast<int>(counter * 360u / kCountsPerTurn);
    if (angle > 180) {
        angle = 360 - angle;  // folded about the index line
    }
    return angle;
}

int vent2voile(int angle) {
    if (angle > 44) {
        return (2 * angle - 90) / 3;
    }
    return 0;
}
