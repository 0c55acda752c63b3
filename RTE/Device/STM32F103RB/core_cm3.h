// Cortex-M3 core peripherals used by the firmware: the system timer (SysTick), the interrupt
// controller (NVIC) and the system control block (SCB), with the two interrupt-controller calls
// the drivers make.
#ifndef CORE_CM3_H
#define CORE_CM3_H

#include "stm32f10x.h"

struct SysTick_Type {
    Reg32 CTRL;
    Reg32 LOAD;
    Reg32 VAL;
    Reg32 CALIB;
};

struct NVIC_Type {
    Reg32 ISER[8];
    uint32_t RESERVED0[24];
    Reg32 ICER[8];
    uint32_t RESERVED1[24];
    Reg32 ISPR[8];
    uint32_t RESERVED2[24];
    Reg32 ICPR[8];
    uint32_t RESERVED3[24];
    Reg32 IABR[8];
    uint32_t RESERVED4[56];
    Reg8 IP[240];
    uint32_t RESERVED5[644];
    Reg32 STIR;
};

struct SCB_Type {
    Reg32 CPUID;
    Reg32 ICSR;
    Reg32 VTOR;
    Reg32 AIRCR;
    Reg32 SCR;
    Reg32 CCR;
    Reg8 SHP[12];
    Reg32 SHCSR;
    Reg32 CFSR;
    Reg32 HFSR;
    Reg32 DFSR;
    Reg32 MMFAR;
    Reg32 BFAR;
    Reg32 AFSR;
};

static_assert(offsetof(SysTick_Type, VAL) == 0x08 && offsetof(SysTick_Type, CALIB) == 0x0C);
static_assert(offsetof(NVIC_Type, ICER) == 0x080 && offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180 && offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);
static_assert(offsetof(SCB_Type, VTOR) == 0x08 && offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24 && offsetof(SCB_Type, AFSR) == 0x3C);

constexpr uint32_t SysTick_BASE = 0xE000E010;
constexpr uint32_t NVIC_BASE = 0xE000E100;
constexpr uint32_t SCB_BASE = 0xE000ED00;
constexpr unsigned kNvicPriorityBits = 4;  // the chip implements the upper four bits of a byte

constexpr uint32_t SysTick_CTRL_ENABLE = 0x00000001;
constexpr uint32_t SysTick_CTRL_CLKSOURCE = 0x00000004;  // the core clock, not HCLK / 8
constexpr uint32_t SysTick_CTRL_COUNTFLAG = 0x00010000;  // cleared by the read that sees it

#define SysTick DEVICE_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC DEVICE_BLOCK(NVIC_Type, NVIC_BASE)
#define SCB DEVICE_BLOCK(SCB_Type, SCB_BASE)

// Enables one interrupt line with a single write of its bit: ISER ignores the zeros.
inline void NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) {
        const uint32_t line = static_cast<uint32_t>(IRQn);
        NVIC->ISER[line >> 5] = 1u << (line & 0x1Fu);
    }
}

// Lines have their byte in IPR; system exceptions 4 to 15 theirs in SHP.
inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
    const auto byte = static_cast<uint8_t>(priority << (8 - kNvicPriorityBits));
    if (IRQn >= 0) {
        NVIC->IP[static_cast<uint32_t>(IRQn)] = byte;
    } else {
        SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFu) - 4u] = byte;
    }
}

#endif  // CORE_CM3_H
