#include "principal.h"

#include "ADC.h"
#include "Accelerometre.h"
#include "Girouette.h"
#include "MyUart.h"
#include "Plateau.h"
#include "Servo.h"
#include "stm32f10x.h"

volatile int angleVentVar;
volatile int angleVoileVar;
volatile uint32_t moy;

namespace {
constexpr int kHeelLimit = 60;
constexpr uint32_t kWindowFill = 0xFFFF;  // keeps the sail from being let go in the first passes
constexpr int kWindowSlots = 10;
constexpr uint32_t kBaud9600At72MHz = 7500;

// A reading with its sign bit set means the boat lies past 90 degrees: the most heeled value.
uint32_t window_value(uint16_t z) {
    return (z & 0x8000) != 0 ? 0 : z;
}
}  // namespace

void pilotage(signed char commande) {
    Update_Motor_PWM(commande, TIM3, 3);
}

// Never folded into the reset handler, as link-time optimisation would do: a debugger's backtrace
// ends in main's own frame.
__attribute__((noinline)) int main(void) {
    uint32_t moyenne[kWindowSlots];
    int i;

    initServo(TIM4, 3);
    configEncoder(TIM2);
    LocaliserZero();
    My_USART_Config(USART1, kBaud9600At72MHz);
    initADC();
    i = 0;
    for (uint32_t &slot : moyenne) {
        slot = kWindowFill;
    }
    USART_IT_Receive_Enable(USART1);
    USART_Send_String(USART1, "bonjour bateau\r\n");
    initPlato(TIM3, 3);
    Init_IT_Receive(pilotage);
    initAccelo();

    for (;;) {
        // Published with one store each; the loop works on its own copies.
        const int wind = angleVent(TIM2);
        angleVentVar = wind;
        const int sail = vent2voile(wind);
        angleVoileVar = sail;
        // The wind's duty cycle and the heel check's override reach the servo as one change.
        Servo_Hold(TIM4);
        Servo_Moteur(sail, TIM4, 3);
        // cppcheck-suppress arrayIndexOutOfBoundsCond ; i wraps to 0 below before it reaches 10
        moyenne[i] = window_value(RecupAccelo()[2]);
        i = i + 1;
        if (i >= kWindowSlots) {
            i = 0;
        }
        uint32_t sum = 0;
        for (const uint32_t slot : moyenne) {
            sum += slot;
        }
        moy = sum / kWindowSlots;
        LacheVoile(kHeelLimit, static_cast<uint16_t>(moy));
        Servo_Apply(TIM4);
        sendinfoADC();
    }
}
