// The start-up of a probe: the vector table, .data copied and .bss zeroed, then main.
#include "probe.h"

extern "C" {
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
int main();
void Reset_Handler();
void Default_Handler();
// Interrupt handlers a probe may define; the others stop in Default_Handler.
void TIM1_UP_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIM1_CC_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIM2_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIM3_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIM4_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void USART1_IRQHandler() __attribute__((weak, alias("Default_Handler")));
}

using Vector = void (*)();

// 16 system exceptions and 43 interrupt lines of the medium-density part (RM0008 10.1.2).
__attribute__((section(".isr_vector"), used)) const Vector vectors[16 + 43] = {
    reinterpret_cast<Vector>(&_estack), Reset_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, nullptr, nullptr, nullptr, nullptr,
    Default_Handler, Default_Handler, nullptr, Default_Handler, Default_Handler,
    // IRQ 0 to 23
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    // IRQ 24 to 27: TIM1 break, update, trigger and commutation, capture/compare
    Default_Handler, TIM1_UP_IRQHandler, Default_Handler, TIM1_CC_IRQHandler,
    // IRQ 28 to 30: TIM2, TIM3, TIM4
    TIM2_IRQHandler, TIM3_IRQHandler, TIM4_IRQHandler,
    // IRQ 31 to 36
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler,
    // IRQ 37: USART1
    USART1_IRQHandler,
    // IRQ 38 to 42
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler};

extern "C" void Reset_Handler() {
    const uint32_t *from = &_sidata;
    for (uint32_t *to = &_sdata; to < &_edata;)
        *to++ = *from++;
    for (uint32_t *to = &_sbss; to < &_ebss;)
        *to++ = 0;
    main();
    probe_done();
}

// An exception no probe expects: a line that says so, then the end.
extern "C" void Default_Handler() {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    probe::line("unexpected exception", ipsr);
    probe::flush();
    probe_done();
}

extern "C" __attribute__((noinline, used)) void probe_done() {
    for (;;)
        __asm volatile("");
}
