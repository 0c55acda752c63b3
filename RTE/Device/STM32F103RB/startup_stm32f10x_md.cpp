// Start-up of the STM32F103RB (medium-density line): vector table, reset handler and the
// handlers that catch what the firmware does not serve. Built for the chip only.
#include <cstdint>

#include "stm32f10x.h"
#include "system_stm32f10x.h"

int main(void);

extern "C" {
// Placed by the linker script. Arrays of unknown size, not single words: the copy and clear
// loops walk from one such symbol to another, which a compiler may assume never to happen when
// each is one object of 4 bytes (clang then lets the loop run on past the end of SRAM).
extern uint32_t _estack[];  // top of the stack: the initial stack pointer
extern uint32_t _sidata[];  // load address of .data in flash
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];
using InitFunction = void (*)(void);
extern InitFunction __init_array_start[];  // .preinit_array, then .init_array
extern InitFunction __init_array_end[];

[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);

// Spins for ever. The empty asm statement is a side effect the compiler must keep: C++ lets it
// assume that a loop without one ends, and clang then deletes an empty endless loop, so that a
// handler would run on into whatever code follows it.
#define SPIN_FOREVER()      \
    for (;;) {              \
        __asm volatile(""); \
    }

// Each system exception has a loop of its own, so that a debugger stopped in one names it.
#define LOOPING_HANDLER(name)                            \
    [[noreturn]] __attribute__((weak)) void name(void) { \
        SPIN_FOREVER()                                   \
    }

LOOPING_HANDLER(NMI_Handler)
LOOPING_HANDLER(HardFault_Handler)
LOOPING_HANDLER(MemManage_Handler)
LOOPING_HANDLER(BusFault_Handler)
LOOPING_HANDLER(UsageFault_Handler)
LOOPING_HANDLER(SVC_Handler)
LOOPING_HANDLER(DebugMon_Handler)
LOOPING_HANDLER(PendSV_Handler)
LOOPING_HANDLER(SysTick_Handler)

// A driver that serves a line defines the handler under this name and so replaces the alias.
#define LINE_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));

LINE_HANDLER(WWDG_IRQHandler)
LINE_HANDLER(PVD_IRQHandler)
LINE_HANDLER(TAMPER_IRQHandler)
LINE_HANDLER(RTC_IRQHandler)
LINE_HANDLER(FLASH_IRQHandler)
LINE_HANDLER(RCC_IRQHandler)
LINE_HANDLER(EXTI0_IRQHandler)
LINE_HANDLER(EXTI1_IRQHandler)
LINE_HANDLER(EXTI2_IRQHandler)
LINE_HANDLER(EXTI3_IRQHandler)
LINE_HANDLER(EXTI4_IRQHandler)
LINE_HANDLER(DMA1_Channel1_IRQHandler)
LINE_HANDLER(DMA1_Channel2_IRQHandler)
LINE_HANDLER(DMA1_Channel3_IRQHandler)
LINE_HANDLER(DMA1_Channel4_IRQHandler)
LINE_HANDLER(DMA1_Channel5_IRQHandler)
LINE_HANDLER(DMA1_Channel6_IRQHandler)
LINE_HANDLER(DMA1_Channel7_IRQHandler)
LINE_HANDLER(ADC1_2_IRQHandler)
LINE_HANDLER(USB_HP_CAN1_TX_IRQHandler)
LINE_HANDLER(USB_LP_CAN1_RX0_IRQHandler)
LINE_HANDLER(CAN1_RX1_IRQHandler)
LINE_HANDLER(CAN1_SCE_IRQHandler)
LINE_HANDLER(EXTI9_5_IRQHandler)
LINE_HANDLER(TIM1_BRK_IRQHandler)
LINE_HANDLER(TIM1_UP_IRQHandler)
LINE_HANDLER(TIM1_TRG_COM_IRQHandler)
LINE_HANDLER(TIM1_CC_IRQHandler)
LINE_HANDLER(TIM2_IRQHandler)
LINE_HANDLER(TIM3_IRQHandler)
LINE_HANDLER(TIM4_IRQHandler)
LINE_HANDLER(I2C1_EV_IRQHandler)
LINE_HANDLER(I2C1_ER_IRQHandler)
LINE_HANDLER(I2C2_EV_IRQHandler)
LINE_HANDLER(I2C2_ER_IRQHandler)
LINE_HANDLER(SPI1_IRQHandler)
LINE_HANDLER(SPI2_IRQHandler)
LINE_HANDLER(USART1_IRQHandler)
LINE_HANDLER(USART2_IRQHandler)
LINE_HANDLER(USART3_IRQHandler)
LINE_HANDLER(EXTI15_10_IRQHandler)
LINE_HANDLER(RTCAlarm_IRQHandler)
LINE_HANDLER(USBWakeUp_IRQHandler)
}  // extern "C"

namespace {
using Handler = void (*)(void);

// What the core reads at reset and on each exception: the stack pointer, then one handler per
// exception number. Holding the stack top as a data pointer keeps the table a compile-time
// constant, with no cast from object to function address.
struct VectorTable {
    const uint32_t *initial_stack_pointer;
    Handler system[15];              // exceptions 1 to 15
    Handler lines[kDeviceIrqLines];  // interrupt lines 0 to 42
};

__attribute__((section(".isr_vector"), used)) constexpr VectorTable kVectorTable = {
    _estack,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        Default_Handler,  // 7 to 10 are reserved
        Default_Handler,
        Default_Handler,
        Default_Handler,
        SVC_Handler,
        DebugMon_Handler,
        Default_Handler,  // 13 is reserved
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        WWDG_IRQHandler,
        PVD_IRQHandler,
        TAMPER_IRQHandler,
        RTC_IRQHandler,
        FLASH_IRQHandler,
        RCC_IRQHandler,
        EXTI0_IRQHandler,
        EXTI1_IRQHandler,
        EXTI2_IRQHandler,
        EXTI3_IRQHandler,
        EXTI4_IRQHandler,
        DMA1_Channel1_IRQHandler,
        DMA1_Channel2_IRQHandler,
        DMA1_Channel3_IRQHandler,
        DMA1_Channel4_IRQHandler,
        DMA1_Channel5_IRQHandler,
        DMA1_Channel6_IRQHandler,
        DMA1_Channel7_IRQHandler,
        ADC1_2_IRQHandler,
        USB_HP_CAN1_TX_IRQHandler,
        USB_LP_CAN1_RX0_IRQHandler,
        CAN1_RX1_IRQHandler,
        CAN1_SCE_IRQHandler,
        EXTI9_5_IRQHandler,
        TIM1_BRK_IRQHandler,
        TIM1_UP_IRQHandler,
        TIM1_TRG_COM_IRQHandler,
        TIM1_CC_IRQHandler,
        TIM2_IRQHandler,
        TIM3_IRQHandler,
        TIM4_IRQHandler,
        I2C1_EV_IRQHandler,
        I2C1_ER_IRQHandler,
        I2C2_EV_IRQHandler,
        I2C2_ER_IRQHandler,
        SPI1_IRQHandler,
        SPI2_IRQHandler,
        USART1_IRQHandler,
        USART2_IRQHandler,
        USART3_IRQHandler,
        EXTI15_10_IRQHandler,
        RTCAlarm_IRQHandler,
        USBWakeUp_IRQHandler,
    },
};
static_assert(sizeof(VectorTable) == (16 + kDeviceIrqLines) * 4,
              "the core indexes the table by word");

// The loops stop on equality: the linker symbols are separate objects, which an ordering
// comparison may not relate.
void copy_words(uint32_t *destination, const uint32_t *source, const uint32_t *destination_end) {
    while (destination != destination_end) {
        *destination++ = *source++;
    }
}

// A test build leaves .bss as SRAM powered up, to show that the simulator catches a start-up
// that forgets it.
#ifndef ORVANEL_STARTUP_LEAVES_BSS
void zero_words(uint32_t *destination, const uint32_t *destination_end) {
    while (destination != destination_end) {
        *destination++ = 0;
    }
}
#endif

void run_all(InitFunction *first, InitFunction *last) {
    while (first != last) {
        (*first++)();
    }
}
}  // namespace

extern "C" void Default_Handler(void) {
    SPIN_FOREVER()
}

// The clock set-up first: it touches no static data, and the copy below runs at 72 MHz.
extern "C" void Reset_Handler(void) {
    SystemInit();
    copy_words(_sdata, _sidata, _edata);
#ifndef ORVANEL_STARTUP_LEAVES_BSS
    zero_words(_sbss, _ebss);
#endif
    run_all(__init_array_start, __init_array_end);
    main();
    SPIN_FOREVER()
}
