// Device header of the STM32F103RB (medium-density line): register blocks at the reference
// manual's offsets and widths, instance addresses and interrupt numbers.
//
// Registers are declared with one type per width. On the chip they are plain volatile integers;
// on the host the virtual chip supplies types of the same size that forward every access, with
// its width and physical address, to its bus. Drivers are written once against these names.
#ifndef STM32F10X_H
#define STM32F10X_H

#include <cstddef>
#include <cstdint>

#if defined(ORVANEL_VIRTUAL_CHIP)
#include "vchip/register.h"  // Reg8, Reg16, Reg32 and DEVICE_BLOCK backed by the virtual chip
#else
using Reg8 = volatile uint8_t;
using Reg16 = volatile uint16_t;
using Reg32 = volatile uint32_t;
// A macro, not a constexpr pointer, because reinterpret_cast is not allowed in a constant
// expression; the cast is made again at each use.
#define DEVICE_BLOCK(type, address) (reinterpret_cast<type *>(address))
#endif

// Device lines count from 0; core exceptions are negative, their exception number less 16, so
// SysTick, exception 15, is -1. The signed 8-bit type holds the whole span, -14 to 42.
enum IRQn_Type : int8_t {
    NonMaskableInt_IRQn = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTCAlarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
};

// One more than the highest line, 42, because numbering starts at 0. It is not derived from the
// enum, so the two must be changed together.
constexpr int kDeviceIrqLines = 43;

// Member order alone sets the addresses: ten words without gaps put CSR at 9 x 4 = 0x24.
struct RCC_TypeDef {
    Reg32 CR;
    Reg32 CFGR;
    Reg32 CIR;
    Reg32 APB2RSTR;
    Reg32 APB1RSTR;
    Reg32 AHBENR;
    Reg32 APB2ENR;
    Reg32 APB1ENR;
    Reg32 BDCR;
    Reg32 CSR;
};

struct FLASH_TypeDef {
    Reg32 ACR;
    Reg32 KEYR;
    Reg32 OPTKEYR;
    Reg32 SR;
    Reg32 CR;
    Reg32 AR;
    // Holds the unused word at 0x18, so that OBR falls at 0x1C and WRPR at 0x20.
    uint32_t RESERVED;
    Reg32 OBR;
    Reg32 WRPR;
};

// CRL configures pins 0 to 7 and CRH pins 8 to 15, four bits each, so the servo's PB8 is set up in
// CRH.
struct GPIO_TypeDef {
    Reg32 CRL;
    Reg32 CRH;
    Reg32 IDR;
    Reg32 ODR;
    Reg32 BSRR;
    Reg32 BRR;
    Reg32 LCKR;
};

// Each 16-bit register sits on a 4-byte step, so a pad follows each one: CNT, the tenth, is at 9 x
// 4 = 0x24. The pads are plain integers, not Reg16, and so are no registers to the host's chip
// either.
struct TIM_TypeDef {
    Reg16 CR1;
    uint16_t RESERVED0;
    Reg16 CR2;
    uint16_t RESERVED1;
    Reg16 SMCR;
    uint16_t RESERVED2;
    Reg16 DIER;
    uint16_t RESERVED3;
    Reg16 SR;
    uint16_t RESERVED4;
    Reg16 EGR;
    uint16_t RESERVED5;
    Reg16 CCMR1;
    uint16_t RESERVED6;
    Reg16 CCMR2;
    uint16_t RESERVED7;
    Reg16 CCER;
    uint16_t RESERVED8;
    // With the wind vane's encoder this is the position: angleVent turns a count of 1080 into 270
    // degrees and folds it to 90.
    Reg16 CNT;
    uint16_t RESERVED9;
    // The clock is divided by PSC + 1, so 22 divides by 23.
    Reg16 PSC;
    uint16_t RESERVED10;
    // The last count before the wrap, so a period is ARR + 1 counts long.
    Reg16 ARR;
    uint16_t RESERVED11;
    Reg16 RCR;
    uint16_t RESERVED12;
    Reg16 CCR1;
    uint16_t RESERVED13;
    Reg16 CCR2;
    uint16_t RESERVED14;
    Reg16 CCR3;
    uint16_t RESERVED15;
    Reg16 CCR4;
    uint16_t RESERVED16;
    Reg16 BDTR;
    uint16_t RESERVED17;
    Reg16 DCR;
    uint16_t RESERVED18;
    Reg16 DMAR;
    uint16_t RESERVED19;
};

struct USART_TypeDef {
    Reg16 SR;
    uint16_t RESERVED0;
    // One address serves both directions: a write queues a character to send, a read takes the
    // received one and so changes the receiver's state.
    Reg16 DR;
    uint16_t RESERVED1;
    Reg16 BRR;
    uint16_t RESERVED2;
    Reg16 CR1;
    uint16_t RESERVED3;
    Reg16 CR2;
    uint16_t RESERVED4;
    Reg16 CR3;
    uint16_t RESERVED5;
    Reg16 GTPR;
    uint16_t RESERVED6;
};

struct SPI_TypeDef {
    Reg16 CR1;
    uint16_t RESERVED0;
    Reg16 CR2;
    uint16_t RESERVED1;
    Reg16 SR;
    uint16_t RESERVED2;
    Reg16 DR;
    uint16_t RESERVED3;
    Reg16 CRCPR;
    uint16_t RESERVED4;
    Reg16 RXCRCR;
    uint16_t RESERVED5;
    Reg16 TXCRCR;
    uint16_t RESERVED6;
    Reg16 I2SCFGR;
    uint16_t RESERVED7;
    Reg16 I2SPR;
    uint16_t RESERVED8;
};

struct ADC_TypeDef {
    Reg32 SR;
    Reg32 CR1;
    Reg32 CR2;
    Reg32 SMPR1;
    Reg32 SMPR2;
    Reg32 JOFR1;
    Reg32 JOFR2;
    Reg32 JOFR3;
    Reg32 JOFR4;
    Reg32 HTR;
    Reg32 LTR;
    Reg32 SQR1;
    Reg32 SQR2;
    Reg32 SQR3;
    Reg32 JSQR;
    Reg32 JDR1;
    Reg32 JDR2;
    Reg32 JDR3;
    Reg32 JDR4;
    Reg32 DR;
};

// The offsets of the reference manual; a slip in a block above fails the build.
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18 && offsetof(RCC_TypeDef, CSR) == 0x24);
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00 && offsetof(FLASH_TypeDef, WRPR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10 && offsetof(GPIO_TypeDef, LCKR) == 0x18);
// Losing one pad shifts all that follows by 2 bytes: without RESERVED9, ARR would land at 0x2A and
// the build would stop.
static_assert(offsetof(TIM_TypeDef, SMCR) == 0x08 && offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18 && offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24 && offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34 && offsetof(TIM_TypeDef, CCR4) == 0x40);
static_assert(offsetof(TIM_TypeDef, BDTR) == 0x44 && offsetof(TIM_TypeDef, DMAR) == 0x4C);
static_assert(offsetof(USART_TypeDef, DR) == 0x04 && offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);
static_assert(offsetof(SPI_TypeDef, SR) == 0x08 && offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, I2SPR) == 0x20);
static_assert(offsetof(ADC_TypeDef, CR2) == 0x08 && offsetof(ADC_TypeDef, HTR) == 0x24);
static_assert(offsetof(ADC_TypeDef, SQR3) == 0x34 && offsetof(ADC_TypeDef, DR) == 0x4C);
// No block here uses Reg8, so this is the only check on its size.
static_assert(sizeof(Reg8) == 1 && sizeof(Reg16) == 2 && sizeof(Reg32) == 4);

// The flash memory itself, where SystemInit points the vector table; the flash controller's
// registers are at FLASH_R_BASE.
constexpr uint32_t FLASH_BASE = 0x08000000;
// The address tells the bus, and with it the RCC enable register: 0x4000xxxx is APB1, 0x4001xxxx
// APB2 and 0x4002xxxx AHB.
constexpr uint32_t TIM2_BASE = 0x40000000;
constexpr uint32_t TIM3_BASE = 0x40000400;
constexpr uint32_t TIM4_BASE = 0x40000800;
constexpr uint32_t SPI2_BASE = 0x40003800;
constexpr uint32_t GPIOA_BASE = 0x40010800;
constexpr uint32_t GPIOB_BASE = 0x40010C00;
constexpr uint32_t GPIOC_BASE = 0x40011000;
constexpr uint32_t GPIOD_BASE = 0x40011400;
constexpr uint32_t ADC2_BASE = 0x40012800;
constexpr uint32_t TIM1_BASE = 0x40012C00;
constexpr uint32_t SPI1_BASE = 0x40013000;
constexpr uint32_t USART1_BASE = 0x40013800;
constexpr uint32_t RCC_BASE = 0x40021000;
constexpr uint32_t FLASH_R_BASE = 0x40022000;

#define TIM2 DEVICE_BLOCK(TIM_TypeDef, TIM2_BASE)
#define TIM3 DEVICE_BLOCK(TIM_TypeDef, TIM3_BASE)
#define TIM4 DEVICE_BLOCK(TIM_TypeDef, TIM4_BASE)
#define SPI2 DEVICE_BLOCK(SPI_TypeDef, SPI2_BASE)
#define GPIOA DEVICE_BLOCK(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB DEVICE_BLOCK(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC DEVICE_BLOCK(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD DEVICE_BLOCK(GPIO_TypeDef, GPIOD_BASE)
#define ADC2 DEVICE_BLOCK(ADC_TypeDef, ADC2_BASE)
#define TIM1 DEVICE_BLOCK(TIM_TypeDef, TIM1_BASE)
#define SPI1 DEVICE_BLOCK(SPI_TypeDef, SPI1_BASE)
#define USART1 DEVICE_BLOCK(USART_TypeDef, USART1_BASE)
#define RCC DEVICE_BLOCK(RCC_TypeDef, RCC_BASE)
// Built on FLASH_R_BASE; with FLASH_BASE, the latency writes of the clock set-up would go to
// program memory.
#define FLASH DEVICE_BLOCK(FLASH_TypeDef, FLASH_R_BASE)

// RCC bits used by the clock set-up and the drivers.
constexpr uint32_t RCC_CR_HSION = 0x00000001;
constexpr uint32_t RCC_CR_HSEON = 0x00010000;
constexpr uint32_t RCC_CR_HSERDY = 0x00020000;
// Writable only while HSE is off, hence the separate, later write in reset_clock_configuration.
constexpr uint32_t RCC_CR_HSEBYP = 0x00040000;
constexpr uint32_t RCC_CR_CSSON = 0x00080000;
// The PLL's source and multiplier can be changed only while this is clear, so they are written
// first.
constexpr uint32_t RCC_CR_PLLON = 0x01000000;
constexpr uint32_t RCC_CR_PLLRDY = 0x02000000;
constexpr uint32_t RCC_CFGR_SW = 0x00000003;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x00000002;
// The hardware's report of the clock in use, coded as SW but two bits higher: PLL is 2 in SW and 2
// << 2 = 8 here.
constexpr uint32_t RCC_CFGR_SWS = 0x0000000C;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x00000008;
constexpr uint32_t RCC_CFGR_HPRE = 0x000000F0;
constexpr uint32_t RCC_CFGR_PPRE1 = 0x00000700;
// Timers on a divided APB1 are clocked at twice the bus rate, so TIM2 to TIM4 still count from 72
// MHz while the bus runs at 36 MHz.
constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = 0x00000400;
constexpr uint32_t RCC_CFGR_PPRE2 = 0x00003800;
constexpr uint32_t RCC_CFGR_ADCPRE = 0x0000C000;
// 72 MHz / 6 gives 12 MHz, within the converter's 14 MHz limit; a division by 4 would give 18 MHz.
constexpr uint32_t RCC_CFGR_ADCPRE_DIV6 = 0x00008000;
constexpr uint32_t RCC_CFGR_PLLSRC = 0x00010000;
constexpr uint32_t RCC_CFGR_PLLXTPRE = 0x00020000;
constexpr uint32_t RCC_CFGR_PLLMULL = 0x003C0000;
// The field holds the multiplier less 2: 7 << 18 is x 9, and 8 MHz x 9 = 72 MHz.
constexpr uint32_t RCC_CFGR_PLLMULL9 = 0x001C0000;

constexpr uint32_t FLASH_ACR_LATENCY = 0x00000007;
// Must be in force before SW selects the PLL, or the core would fetch from flash faster than it
// can answer.
constexpr uint32_t FLASH_ACR_LATENCY_2 = 0x00000002;
constexpr uint32_t FLASH_ACR_PRFTBE = 0x00000010;

#include "core_cm3.h"

#endif  // STM32F10X_H
