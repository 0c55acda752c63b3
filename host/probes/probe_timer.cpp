// General-purpose timers (RM0008 15) along the paths the boat's firmware leaves alone: UG with and
// without URS, one-pulse mode, update interrupts at two priorities with preemption, the encoder
// counting on TI2 only with CCxS = 01, and PWM mode 2 with the output inverted.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kArpe = 1u << 7;
constexpr uint32_t kUif = 1u << 0, kUg = 1u << 0, kUie = 1u << 0;

volatile char order[16];
volatile unsigned order_length;
volatile bool tim2_ran;
volatile bool raise_tim3;

void note(char c) {
    if (order_length < sizeof order)
        order[order_length++] = c;
}

void print_order() {
    text("order=");
    for (unsigned n = 0; n < order_length; ++n)
        put(order[n]);
    text("\r\n");
}

// SysTick on HCLK / 8 (1 MHz at reset) as a stopwatch, polled.
void wait_us(uint32_t us) {
    reg(kSysTick + 0x4) = us;
    reg(kSysTick + 0x8) = 0;
    reg(kSysTick + 0x0) = 1;
    while (!(reg(kSysTick + 0x0) & (1u << 16))) {
    }
    reg(kSysTick + 0x0) = 0;
}

void set_priority(int irq, uint8_t priority) {
    reinterpret_cast<volatile uint8_t *>(kNvicIpr)[irq] = priority;
}
void enable_irq(int irq) {
    reg(kNvicIser + 4 * (irq / 32)) = 1u << (irq % 32);
}
}  // namespace

volatile unsigned tim1_updates, tim1_matches;

// TIM1's update and capture/compare requests come on lines of their own (RM0008 10.1.2).
extern "C" void TIM1_UP_IRQHandler() {
    ++tim1_updates;
    reg16(kTim1 + tim::kSr) = static_cast<uint16_t>(~kUif);
}
extern "C" void TIM1_CC_IRQHandler() {
    ++tim1_matches;
    reg16(kTim1 + tim::kSr) = static_cast<uint16_t>(~(1u << 1));
}

// High priority: runs at once, even inside TIM3's handler.
extern "C" void TIM2_IRQHandler() {
    note('2');
    reg16(kTim2 + tim::kSr) = 0;
    reg16(kTim2 + tim::kCr1) = 0;
    tim2_ran = true;
    if (raise_tim3) {
        reg16(kTim3 + tim::kEgr) = kUg;  // URS = 0: UIF, TIM3 pending
        for (volatile int n = 0; n < 200; ++n) {
        }
        raise_tim3 = false;
    }
    note('/');
}

// Low priority: starts TIM2 and waits for its handler from inside its own.
extern "C" void TIM3_IRQHandler() {
    note('3');
    reg16(kTim3 + tim::kSr) = 0;
    reg16(kTim3 + tim::kCr1) = 0;
    if (!tim2_ran) {
        reg16(kTim2 + tim::kCnt) = 0;
        reg16(kTim2 + tim::kCr1) = kCen;
        for (int n = 0; n < 100000 && !tim2_ran; ++n) {
        }
    }
    note('.');
}

int main() {
    print_init();
    reg(kApb1Enr) |= kTim2En | kTim3En | kTim4En;
    reg(kApb2Enr) |= kIopbEn;
    text("timer\r\n");

    // UG: an update event; with URS = 0 it sets UIF, with URS = 1 only an overflow does (15.4.1).
    reg16(kTim2 + tim::kArr) = 1000;
    reg16(kTim2 + tim::kEgr) = kUg;
    line("sr after ug", reg16(kTim2 + tim::kSr));
    reg16(kTim2 + tim::kSr) = 0;
    reg16(kTim2 + tim::kCr1) = kUrs;
    reg16(kTim2 + tim::kPsc) = 7;
    reg16(kTim2 + tim::kEgr) = kUg;
    line("sr after ug with urs", reg16(kTim2 + tim::kSr));
    // UG loaded the prescaler: 100 counts of 1 us.
    reg16(kTim2 + tim::kCnt) = 0;
    reg16(kTim2 + tim::kCr1) = kUrs | kCen;
    wait_us(100);
    const uint32_t counted = reg16(kTim2 + tim::kCnt);
    reg16(kTim2 + tim::kCr1) = 0;
    line("counted in 100 us", counted);

    // UDIS: no update event, at an overflow or by UG; UG still clears the counter (15.4.1).
    reg16(kTim2 + tim::kSr) = 0;
    reg16(kTim2 + tim::kPsc) = 0;
    reg16(kTim2 + tim::kArr) = 99;
    reg16(kTim2 + tim::kCnt) = 0;
    reg16(kTim2 + tim::kCr1) = kUdis | kCen;
    wait_us(40);
    const uint32_t udis_sr = reg16(kTim2 + tim::kSr);
    reg16(kTim2 + tim::kCr1) = kUdis;
    reg16(kTim2 + tim::kCnt) = 50;
    reg16(kTim2 + tim::kEgr) = kUg;
    line("sr with udis", udis_sr);
    line("sr after ug with udis", reg16(kTim2 + tim::kSr));
    line("cnt after ug with udis", reg16(kTim2 + tim::kCnt));
    reg16(kTim2 + tim::kCr1) = 0;

    // One-pulse mode: the counter stops at the next update, CEN cleared (15.3.15).
    reg16(kTim2 + tim::kSr) = 0;
    reg16(kTim2 + tim::kPsc) = 0;
    reg16(kTim2 + tim::kArr) = 99;
    reg16(kTim2 + tim::kCnt) = 0;
    reg16(kTim2 + tim::kCr1) = kOpm | kCen;
    wait_us(100);
    line("cr1 after pulse", reg16(kTim2 + tim::kCr1));
    line("cnt after pulse", reg16(kTim2 + tim::kCnt));
    line("sr after pulse", reg16(kTim2 + tim::kSr));
    const uint32_t stopped = reg16(kTim2 + tim::kCnt);
    wait_us(50);
    line("cnt still", reg16(kTim2 + tim::kCnt) == stopped);

    // Two priorities with PRIGROUP at its reset value: TIM2 (0x40) preempts TIM3 (0xC0), TIM3
    // waits for TIM2's handler to return.
    reg16(kTim2 + tim::kCr1) = 0;
    reg16(kTim2 + tim::kSr) = 0;
    reg16(kTim2 + tim::kArr) = 200;
    reg16(kTim2 + tim::kDier) = kUie;
    reg16(kTim3 + tim::kArr) = 200;
    reg16(kTim3 + tim::kSr) = 0;
    reg16(kTim3 + tim::kDier) = kUie;
    set_priority(28, 0x40);
    set_priority(29, 0xC0);
    enable_irq(28);
    enable_irq(29);
    reg16(kTim3 + tim::kCr1) = kCen;
    wait_us(200);
    print_order();
    // The other way round: TIM3 made pending inside TIM2's handler waits for it to return.
    order_length = 0;
    raise_tim3 = true;
    reg16(kTim2 + tim::kCnt) = 0;
    reg16(kTim2 + tim::kCr1) = kCen;
    wait_us(200);
    print_order();
    reg16(kTim2 + tim::kDier) = 0;
    reg16(kTim3 + tim::kDier) = 0;

    // TIM1: the repetition counter makes one update of RCR + 1 overflows (14.3.3), CC1 matches
    // at every period; 1 MHz count, 100 us period, RCR = 2, for 1 ms after UG.
    reg(kApb2Enr) |= kTim1En;
    reg16(kTim1 + tim::kPsc) = 7;
    reg16(kTim1 + tim::kArr) = 99;
    reg16(kTim1 + tim::kCcr1) = 50;
    reg16(kTim1 + tim::kRcr) = 2;
    reg16(kTim1 + tim::kEgr) = kUg;
    reg16(kTim1 + tim::kSr) = 0;
    reg16(kTim1 + tim::kDier) = kUie | (1u << 1);
    enable_irq(25);
    enable_irq(27);
    reg16(kTim1 + tim::kCr1) = kCen;
    wait_us(1000);
    reg16(kTim1 + tim::kCr1) = 0;
    reg16(kTim1 + tim::kDier) = 0;
    line("tim1 updates", tim1_updates);
    line("tim1 matches", tim1_matches);

    // Encoder mode 1 (SMS = 001): TI1FP1 on TI1 and TI2FP2 on TI2 (CC1S = CC2S = 01); counts on
    // TI2's edges only, up or down by TI1's level (15.3.12, table 83).
    configure_pin(kGpioA, 0, 0x4);
    configure_pin(kGpioA, 1, 0x4);
    reg16(kTim2 + tim::kCr1) = 0;
    reg16(kTim2 + tim::kArr) = 0xFFFF;
    reg16(kTim2 + tim::kPsc) = 0;
    reg16(kTim2 + tim::kCcmr1) = (1u << 0) | (1u << 8);
    reg16(kTim2 + tim::kCcer) = 0;
    reg16(kTim2 + tim::kSmcr) = 1;
    reg16(kTim2 + tim::kCnt) = 0;
    reg16(kTim2 + tim::kCr1) = kCen;
    line("encoder ready", reg16(kTim2 + tim::kCnt));
    while (reg16(kTim2 + tim::kCnt) == 0) {
    }
    wait_us(5000);
    const uint32_t forward = reg16(kTim2 + tim::kCnt);
    line("encoder forward", forward);
    while (reg16(kTim2 + tim::kCnt) == forward) {
    }
    wait_us(5000);
    line("encoder back", reg16(kTim2 + tim::kCnt));

    // Encoder mode 3 (SMS = 011) with TI1 inverted (CC1P = 1): both edges count, the other way.
    reg16(kTim2 + tim::kCr1) = 0;
    reg16(kTim2 + tim::kSmcr) = 3;
    reg16(kTim2 + tim::kCcer) = 1u << 1;
    reg16(kTim2 + tim::kCnt) = 0;
    reg16(kTim2 + tim::kCr1) = kCen;
    line("encoder inverted ready", reg16(kTim2 + tim::kCnt));
    while (reg16(kTim2 + tim::kCnt) == 0) {
    }
    wait_us(5000);
    line("encoder inverted", reg16(kTim2 + tim::kCnt));
    reg16(kTim2 + tim::kCr1) = 0;
    reg16(kTim2 + tim::kSmcr) = 0;
    reg16(kTim2 + tim::kCcer) = 0;

    // PWM mode 2 (OC1M = 111) on TIM4 CH1 (PB6), CC1P = 1: the output is inactive, here high,
    // while CNT < CCR1 and active, low, after (15.3.10, 15.4.9). 1 MHz count, 1 ms period.
    configure_pin(kGpioB, 6, 0xB);
    reg16(kTim4 + tim::kPsc) = 7;
    reg16(kTim4 + tim::kArr) = 999;
    reg16(kTim4 + tim::kCcr1) = 250;
    reg16(kTim4 + tim::kCcmr1) = (7u << 4) | (1u << 3);
    reg16(kTim4 + tim::kCcer) = (1u << 0) | (1u << 1);
    // Forced levels first (OC1M = 101 active, 100 inactive), read back on the pin (15.4.7).
    reg16(kTim4 + tim::kCcer) = 1u << 0;
    reg16(kTim4 + tim::kCcmr1) = 5u << 4;
    line("forced active", (reg(kGpioB + 0x08) >> 6) & 1);
    reg16(kTim4 + tim::kCcmr1) = 4u << 4;
    line("forced inactive", (reg(kGpioB + 0x08) >> 6) & 1);
    reg16(kTim4 + tim::kCcmr1) = (7u << 4) | (1u << 3);
    reg16(kTim4 + tim::kCcer) = (1u << 0) | (1u << 1);
    reg16(kTim4 + tim::kEgr) = kUg;
    reg16(kTim4 + tim::kCr1) = kArpe | kCen;
    text("pwm\r\n");
    flush();
    return 0;
}
