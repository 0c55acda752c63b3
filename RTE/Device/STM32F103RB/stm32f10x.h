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
// The cast is not a constant expression, so an instance name such as TIM4 can be used at run time
// and compared as a pointer, but it cannot initialise a constexpr variable.
#define DEVICE_BLOCK(type, address) (reinterpret_cast<type *>(address))
#endif

// Negative values are exceptions of the Cortex-M3 core, values from 0 up are the device's own
// interrupt lines. Adding 16 gives the word in the vector table: SysTick at -1 is word 15, TIM2 at
// 28 is word 44.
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

// One more than the highest number above, 42 + 1. Keep it in step if the enumeration changes.
constexpr int kDeviceIrqLines = 43;

// Ten 32-bit registers without a hole, so a register's place in the list fixes its address:
// APB2ENR is the seventh, hence 6 x 4 = 0x18. Adding, dropping or reordering a member moves all
// that follow it.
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
    // Fills the hole at 0x18, which puts OBR at 0x1C and WRPR at 0x20. It is a plain integer, not
    // a Reg32, because no driver is meant to access it.
    uint32_t RESERVED;
    Reg32 OBR;
    Reg32 WRPR;
};

struct GPIO_TypeDef {
    Reg32 CRL;
    Reg32 CRH;
    Reg32 IDR;
    Reg32 ODR;
    // Writing a one in bits 0-15 sets that pin's output, in bits 16-31 resets it, and zeros change
    // nothing. One store thus changes a pin without a read-modify-write of ODR that an interrupt
    // could upset.
    Reg32 BSRR;
    Reg32 BRR;
    Reg32 LCKR;
};

// The registers are 16 bits wide but stand 4 bytes apart, so a 16-bit filler follows each one. CNT
// is the tenth register: 9 x 4 = 0x24. TIM1 to TIM4 share this layout, although RCR and BDTR have
// a function on TIM1 only.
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
    Reg16 CNT;
    uint16_t RESERVED9;
    // The counter's clock is divided by PSC + 1: initServo passes 22 to divide by 23. A new value
    // is buffered and takes effect at the next update event, not at the write.
    Reg16 PSC;
    uint16_t RESERVED10;
    // The last value counted, not the number of counts: the period is ARR + 1. The wind vane's
    // encoder writes 1439 to get 1440 counts a turn.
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
    // TIM1's outputs stay off until TIM_BDTR_MOE is set here, even with their channels enabled in
    // CCER; TIM2 to TIM4 need no such step.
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
    Reg16 DR;
    uint16_t RESERVED1;
    // The divider in sixteenths, which works out as the bus clock over the baud rate. With 72 MHz
    // and 9600 baud, 72000000 / 9600 = 7500 = 0x1D4C, that is 468 and 12/16.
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

// All registers are 32 bits wide and adjacent, so unlike the timer block this one needs no
// fillers.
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
    // The regular sequence is stored backwards: SQR3 holds the first six conversions, SQR2 the
    // next six, and SQR1 the last four together with the sequence length minus one.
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
// Checking the last member catches a lost filler: without RESERVED, WRPR would land at 0x1C and
// the build would stop.
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00 && offsetof(FLASH_TypeDef, WRPR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10 && offsetof(GPIO_TypeDef, LCKR) == 0x18);
// The timer checks are spread along the block so that a failure also shows roughly where the slip
// is. One missing 16-bit filler shifts every later register by 2 bytes.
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
// The host's register types must keep these sizes too: a type that stored an address or a pointer
// inside itself would spread the blocks and break the address each access is forwarded with.
static_assert(sizeof(Reg8) == 1 && sizeof(Reg16) == 2 && sizeof(Reg32) == 4);

// Start of the flash memory itself, which SystemInit writes to SCB->VTOR as the place of the
// vector table. The flash controller's registers are at FLASH_R_BASE.
constexpr uint32_t FLASH_BASE = 0x08000000;
// Addresses from 0x40000000 belong to the APB1 bus, those from 0x40010000 to APB2. The bus decides
// which enable register a peripheral needs: TIM2 to TIM4 and SPI2 use RCC_APB1ENR, TIM1, SPI1,
// USART1, the ports and the ADC use RCC_APB2ENR.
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

// These names are macros, so the bare word TIM2 cannot serve as an identifier anywhere this header
// is included, while TIM2_BASE and TIM2_IRQn are separate tokens and unaffected. A block answers
// only once its clock is enabled in RCC; before that, writes to it are lost.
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
// Built on FLASH_R_BASE, not FLASH_BASE: FLASH->ACR is a controller register, not a word of the
// program memory.
#define FLASH DEVICE_BLOCK(FLASH_TypeDef, FLASH_R_BASE)

// Register bits under the reference manual's names, REGISTER_BIT; a field's mask bears the
// field's name, a value of it the name and its meaning. RCC first: the clock set-up's bits.
constexpr uint32_t RCC_CR_HSION = 0x00000001;
constexpr uint32_t RCC_CR_HSEON = 0x00010000;
// Set by the hardware once the crystal is stable. The clock set-up polls it for a limited time, so
// a board without a working crystal still starts, on the HSI.
constexpr uint32_t RCC_CR_HSERDY = 0x00020000;
// Can be written only while the HSE is off, which is why reset_clock_configuration clears
// RCC_CR_HSEON in an earlier, separate write.
constexpr uint32_t RCC_CR_HSEBYP = 0x00040000;
constexpr uint32_t RCC_CR_CSSON = 0x00080000;
// The PLL's source and multiplier are locked while it runs, so they must be set before this bit,
// as set_sysclk_to_72mhz does.
constexpr uint32_t RCC_CR_PLLON = 0x01000000;
constexpr uint32_t RCC_CR_PLLRDY = 0x02000000;
constexpr uint32_t RCC_CFGR_SW = 0x00000003;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x00000002;
// SW asks for a clock source and SWS, two bits higher, reports the one in use. PLL is 2 in both:
// 0x2 written to SW reads back as 0x8 in SWS, and the set-up waits for that before it goes on.
constexpr uint32_t RCC_CFGR_SWS = 0x0000000C;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x00000008;
constexpr uint32_t RCC_CFGR_HPRE = 0x000000F0;
constexpr uint32_t RCC_CFGR_PPRE1 = 0x00000700;
// Halves APB1 to 36 MHz, its maximum. Timers on a divided APB1 are clocked at twice the bus rate,
// so TIM2 to TIM4 still count from 72 MHz, as the servo's period calculation assumes.
constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = 0x00000400;
constexpr uint32_t RCC_CFGR_PPRE2 = 0x00003800;
constexpr uint32_t RCC_CFGR_ADCPRE = 0x0000C000;
// From a 72 MHz APB2 this gives the ADC 12 MHz. Dividing by 4 would give 18 MHz, above the
// converter's 14 MHz limit.
constexpr uint32_t RCC_CFGR_ADCPRE_DIV6 = 0x00008000;
constexpr uint32_t RCC_CFGR_PLLSRC = 0x00010000;
constexpr uint32_t RCC_CFGR_PLLXTPRE = 0x00020000;
constexpr uint32_t RCC_CFGR_PLLMULL = 0x003C0000;
// The field holds the multiplier minus 2: 7 << 18 = 0x001C0000 means x 9, so 8 MHz becomes 72 MHz.
constexpr uint32_t RCC_CFGR_PLLMULL9 = 0x001C0000;

constexpr uint32_t FLASH_ACR_LATENCY = 0x00000007;
// Two wait states, needed above 48 MHz. They must be in place before the switch to the PLL, or the
// core would fetch instructions faster than the flash can deliver them.
constexpr uint32_t FLASH_ACR_LATENCY_2 = 0x00000002;
constexpr uint32_t FLASH_ACR_PRFTBE = 0x00000010;

// RCC_CFGR fields the clock set-up clears on its way back to the reset tree.
constexpr uint32_t RCC_CFGR_USBPRE = 0x00400000;
constexpr uint32_t RCC_CFGR_MCO = 0x07000000;

// RCC_CIR: the ready-interrupt clear bits and the clock security system's.
constexpr uint32_t RCC_CIR_LSIRDYC = 0x00010000;
// These bits clear a flag when written as one. Storing only them to RCC_CIR also writes zeros to
// the interrupt enable bits, so one assignment both clears and disables.
constexpr uint32_t RCC_CIR_LSERDYC = 0x00020000;
constexpr uint32_t RCC_CIR_HSIRDYC = 0x00040000;
constexpr uint32_t RCC_CIR_HSERDYC = 0x00080000;
constexpr uint32_t RCC_CIR_PLLRDYC = 0x00100000;
constexpr uint32_t RCC_CIR_CSSC = 0x00800000;

// Bus clock enables: RCC_APB2ENR, then RCC_APB1ENR.
constexpr uint32_t RCC_APB2ENR_AFIOEN = 0x00000001;
// The port enables follow each other from bit 2: port A is 1 << 2, port D is 1 << 5 = 0x20.
constexpr uint32_t RCC_APB2ENR_IOPAEN = 0x00000004;
constexpr uint32_t RCC_APB2ENR_IOPBEN = 0x00000008;
constexpr uint32_t RCC_APB2ENR_IOPCEN = 0x00000010;
constexpr uint32_t RCC_APB2ENR_IOPDEN = 0x00000020;
constexpr uint32_t RCC_APB2ENR_IOPEEN = 0x00000040;
constexpr uint32_t RCC_APB2ENR_ADC1EN = 0x00000200;
constexpr uint32_t RCC_APB2ENR_ADC2EN = 0x00000400;
constexpr uint32_t RCC_APB2ENR_TIM1EN = 0x00000800;
constexpr uint32_t RCC_APB2ENR_SPI1EN = 0x00001000;
constexpr uint32_t RCC_APB2ENR_USART1EN = 0x00004000;
constexpr uint32_t RCC_APB1ENR_TIM2EN = 0x00000001;
constexpr uint32_t RCC_APB1ENR_TIM3EN = 0x00000002;
constexpr uint32_t RCC_APB1ENR_TIM4EN = 0x00000004;
constexpr uint32_t RCC_APB1ENR_WWDGEN = 0x00000800;
constexpr uint32_t RCC_APB1ENR_SPI2EN = 0x00004000;
constexpr uint32_t RCC_APB1ENR_USART2EN = 0x00020000;
constexpr uint32_t RCC_APB1ENR_USART3EN = 0x00040000;
constexpr uint32_t RCC_APB1ENR_I2C1EN = 0x00200000;
constexpr uint32_t RCC_APB1ENR_I2C2EN = 0x00400000;
constexpr uint32_t RCC_APB1ENR_USBEN = 0x00800000;
constexpr uint32_t RCC_APB1ENR_CANEN = 0x02000000;
constexpr uint32_t RCC_APB1ENR_BKPEN = 0x08000000;
constexpr uint32_t RCC_APB1ENR_PWREN = 0x10000000;

// GPIO port configuration: a 4-bit field a pin, MODEy in its bits 1-0 and CNFy in its bits
// 3-2; pins 0-7 in GPIO_CRL, pins 8-15 in GPIO_CRH.
constexpr uint32_t GPIO_CRL_MODE0 = 0x00000003;
// CNF is read according to MODE. With MODE at 00 the pin is an input, and CNF chooses analog,
// floating or pulled; otherwise it chooses push-pull or open drain, general purpose or alternate
// function. A 50 MHz alternate push-pull output is 1011, or 0xB.
constexpr uint32_t GPIO_CRL_CNF0 = 0x0000000C;
constexpr uint32_t GPIO_CRL_MODE1 = 0x00000030;
constexpr uint32_t GPIO_CRL_CNF1 = 0x000000C0;
constexpr uint32_t GPIO_CRL_MODE2 = 0x00000300;
constexpr uint32_t GPIO_CRL_CNF2 = 0x00000C00;
constexpr uint32_t GPIO_CRL_MODE3 = 0x00003000;
constexpr uint32_t GPIO_CRL_CNF3 = 0x0000C000;
constexpr uint32_t GPIO_CRL_MODE4 = 0x00030000;
constexpr uint32_t GPIO_CRL_CNF4 = 0x000C0000;
constexpr uint32_t GPIO_CRL_MODE5 = 0x00300000;
constexpr uint32_t GPIO_CRL_CNF5 = 0x00C00000;
constexpr uint32_t GPIO_CRL_MODE6 = 0x03000000;
constexpr uint32_t GPIO_CRL_CNF6 = 0x0C000000;
constexpr uint32_t GPIO_CRL_MODE7 = 0x30000000;
constexpr uint32_t GPIO_CRL_CNF7 = 0xC0000000;
// Pin 8 starts again at bit 0, so the shift here is 4 x (pin - 8): pin 10 sits at bit 8, giving
// 0x00000300.
constexpr uint32_t GPIO_CRH_MODE8 = 0x00000003;
constexpr uint32_t GPIO_CRH_CNF8 = 0x0000000C;
constexpr uint32_t GPIO_CRH_MODE9 = 0x00000030;
constexpr uint32_t GPIO_CRH_CNF9 = 0x000000C0;
constexpr uint32_t GPIO_CRH_MODE10 = 0x00000300;
constexpr uint32_t GPIO_CRH_CNF10 = 0x00000C00;
constexpr uint32_t GPIO_CRH_MODE11 = 0x00003000;
constexpr uint32_t GPIO_CRH_CNF11 = 0x0000C000;
constexpr uint32_t GPIO_CRH_MODE12 = 0x00030000;
constexpr uint32_t GPIO_CRH_CNF12 = 0x000C0000;
constexpr uint32_t GPIO_CRH_MODE13 = 0x00300000;
constexpr uint32_t GPIO_CRH_CNF13 = 0x00C00000;
constexpr uint32_t GPIO_CRH_MODE14 = 0x03000000;
constexpr uint32_t GPIO_CRH_CNF14 = 0x0C000000;
constexpr uint32_t GPIO_CRH_MODE15 = 0x30000000;
constexpr uint32_t GPIO_CRH_CNF15 = 0xC0000000;

// TIMx_CR1.
constexpr uint16_t TIM_CR1_CEN = 0x0001;
// Servo_Hold sets this to stop update events: the counter keeps running, but preloaded values wait
// until the bit is cleared and the next period begins.
constexpr uint16_t TIM_CR1_UDIS = 0x0002;
constexpr uint16_t TIM_CR1_URS = 0x0004;
constexpr uint16_t TIM_CR1_OPM = 0x0008;
constexpr uint16_t TIM_CR1_DIR = 0x0010;
constexpr uint16_t TIM_CR1_CMS = 0x0060;
constexpr uint16_t TIM_CR1_ARPE = 0x0080;
constexpr uint16_t TIM_CR1_CKD = 0x0300;
// TIMx_SMCR; SMS = 011 is encoder mode 3, counting on every edge of TI1 and TI2.
constexpr uint16_t TIM_SMCR_SMS = 0x0007;
constexpr uint16_t TIM_SMCR_SMS_ENCODER3 = 0x0003;
constexpr uint16_t TIM_SMCR_TS = 0x0070;
constexpr uint16_t TIM_SMCR_MSM = 0x0080;
constexpr uint16_t TIM_SMCR_ETF = 0x0F00;
constexpr uint16_t TIM_SMCR_ETPS = 0x3000;
constexpr uint16_t TIM_SMCR_ECE = 0x4000;
constexpr uint16_t TIM_SMCR_ETP = 0x8000;
// TIMx_DIER, TIMx_SR and TIMx_EGR: update, then capture/compare 1 to 4, then trigger.
constexpr uint16_t TIM_DIER_UIE = 0x0001;
constexpr uint16_t TIM_DIER_CC1IE = 0x0002;
constexpr uint16_t TIM_DIER_CC2IE = 0x0004;
constexpr uint16_t TIM_DIER_CC3IE = 0x0008;
constexpr uint16_t TIM_DIER_CC4IE = 0x0010;
constexpr uint16_t TIM_DIER_TIE = 0x0040;
// Flags in TIMx_SR are cleared by writing zero, and writing one leaves them alone. Storing the
// complement of one flag therefore clears just that flag, while a read-modify-write could wipe
// another that rose in between.
constexpr uint16_t TIM_SR_UIF = 0x0001;
constexpr uint16_t TIM_SR_CC1IF = 0x0002;
constexpr uint16_t TIM_SR_CC2IF = 0x0004;
constexpr uint16_t TIM_SR_CC3IF = 0x0008;
constexpr uint16_t TIM_SR_CC4IF = 0x0010;
constexpr uint16_t TIM_SR_TIF = 0x0040;
// Forces an update event from software, which loads a buffered prescaler at once instead of at the
// end of the current period.
constexpr uint16_t TIM_EGR_UG = 0x0001;
constexpr uint16_t TIM_EGR_CC1G = 0x0002;
constexpr uint16_t TIM_EGR_CC2G = 0x0004;
constexpr uint16_t TIM_EGR_CC3G = 0x0008;
constexpr uint16_t TIM_EGR_CC4G = 0x0010;
constexpr uint16_t TIM_EGR_TG = 0x0040;
// TIMx_CCMR1 and TIMx_CCMR2: the same layout for channels 1-2 and 3-4. Output compare names,
// then the input capture names of the bits they share.
constexpr uint16_t TIM_CCMR1_CC1S = 0x0003;
constexpr uint16_t TIM_CCMR1_OC1FE = 0x0004;
// With preload on, a write to CCR1 reaches the output only at an update event, so a pulse is never
// cut short halfway. Holding updates back with TIM_CR1_UDIS relies on this bit's counterpart for
// the channel in use.
constexpr uint16_t TIM_CCMR1_OC1PE = 0x0008;
constexpr uint16_t TIM_CCMR1_OC1M = 0x0070;
constexpr uint16_t TIM_CCMR1_OC1CE = 0x0080;
// Overlaps OC1FE and OC1PE (0x0004 | 0x0008). CC1S decides which meaning applies: 00 makes the
// channel an output, any other value an input.
constexpr uint16_t TIM_CCMR1_IC1PSC = 0x000C;
constexpr uint16_t TIM_CCMR1_IC1F = 0x00F0;
constexpr uint16_t TIM_CCMR1_CC2S = 0x0300;
constexpr uint16_t TIM_CCMR1_OC2FE = 0x0400;
constexpr uint16_t TIM_CCMR1_OC2PE = 0x0800;
constexpr uint16_t TIM_CCMR1_OC2M = 0x7000;
constexpr uint16_t TIM_CCMR1_OC2CE = 0x8000;
constexpr uint16_t TIM_CCMR1_IC2PSC = 0x0C00;
constexpr uint16_t TIM_CCMR1_IC2F = 0xF000;
constexpr uint16_t TIM_CCMR2_CC3S = 0x0003;
constexpr uint16_t TIM_CCMR2_OC3FE = 0x0004;
constexpr uint16_t TIM_CCMR2_OC3PE = 0x0008;
constexpr uint16_t TIM_CCMR2_OC3M = 0x0070;
constexpr uint16_t TIM_CCMR2_OC3CE = 0x0080;
constexpr uint16_t TIM_CCMR2_IC3PSC = 0x000C;
constexpr uint16_t TIM_CCMR2_IC3F = 0x00F0;
constexpr uint16_t TIM_CCMR2_CC4S = 0x0300;
constexpr uint16_t TIM_CCMR2_OC4FE = 0x0400;
constexpr uint16_t TIM_CCMR2_OC4PE = 0x0800;
constexpr uint16_t TIM_CCMR2_OC4M = 0x7000;
constexpr uint16_t TIM_CCMR2_OC4CE = 0x8000;
constexpr uint16_t TIM_CCMR2_IC4PSC = 0x0C00;
constexpr uint16_t TIM_CCMR2_IC4F = 0xF000;
// TIMx_CCER; the complementary outputs' bits (CCxNE, CCxNP) exist on TIM1 only.
constexpr uint16_t TIM_CCER_CC1E = 0x0001;
// Each channel takes four bits, so channel n is shifted by 4 x (n - 1): CC3E is 1 << 8 = 0x0100.
constexpr uint16_t TIM_CCER_CC1P = 0x0002;
constexpr uint16_t TIM_CCER_CC1NE = 0x0004;
constexpr uint16_t TIM_CCER_CC1NP = 0x0008;
constexpr uint16_t TIM_CCER_CC2E = 0x0010;
constexpr uint16_t TIM_CCER_CC2P = 0x0020;
constexpr uint16_t TIM_CCER_CC2NE = 0x0040;
constexpr uint16_t TIM_CCER_CC2NP = 0x0080;
constexpr uint16_t TIM_CCER_CC3E = 0x0100;
constexpr uint16_t TIM_CCER_CC3P = 0x0200;
constexpr uint16_t TIM_CCER_CC3NE = 0x0400;
constexpr uint16_t TIM_CCER_CC3NP = 0x0800;
constexpr uint16_t TIM_CCER_CC4E = 0x1000;
constexpr uint16_t TIM_CCER_CC4P = 0x2000;
// TIM1_BDTR: main output enable.
constexpr uint16_t TIM_BDTR_MOE = 0x8000;

// USART_SR, then USART_CR1.
constexpr uint16_t USART_SR_PE = 0x0001;
constexpr uint16_t USART_SR_FE = 0x0002;
constexpr uint16_t USART_SR_NE = 0x0004;
constexpr uint16_t USART_SR_ORE = 0x0008;
constexpr uint16_t USART_SR_IDLE = 0x0010;
constexpr uint16_t USART_SR_RXNE = 0x0020;
// TXE means the data register can take another byte; TC means the last frame has fully left the
// line. Wait for TC before switching the transmitter off.
constexpr uint16_t USART_SR_TC = 0x0040;
constexpr uint16_t USART_SR_TXE = 0x0080;
constexpr uint16_t USART_SR_LBD = 0x0100;
constexpr uint16_t USART_SR_CTS = 0x0200;
constexpr uint16_t USART_CR1_SBK = 0x0001;
constexpr uint16_t USART_CR1_RWU = 0x0002;
constexpr uint16_t USART_CR1_RE = 0x0004;
constexpr uint16_t USART_CR1_TE = 0x0008;
// From IDLEIE to TXEIE the enables sit at the same positions as their flags in USART_SR, 0x0010 to
// 0x0080. PEIE does not: it is 0x0100, its flag 0x0001.
constexpr uint16_t USART_CR1_IDLEIE = 0x0010;
constexpr uint16_t USART_CR1_RXNEIE = 0x0020;
constexpr uint16_t USART_CR1_TCIE = 0x0040;
constexpr uint16_t USART_CR1_TXEIE = 0x0080;
constexpr uint16_t USART_CR1_PEIE = 0x0100;
constexpr uint16_t USART_CR1_PS = 0x0200;
constexpr uint16_t USART_CR1_PCE = 0x0400;
constexpr uint16_t USART_CR1_WAKE = 0x0800;
// Selects 9-bit frames. Parity takes the top bit of the frame, so eight data bits plus parity need
// both this bit and PCE.
constexpr uint16_t USART_CR1_M = 0x1000;
constexpr uint16_t USART_CR1_UE = 0x2000;

// SPI_CR1; BR = 110 divides the bus clock by 128, 111 by 256. Then SPI_SR.
constexpr uint16_t SPI_CR1_CPHA = 0x0001;
constexpr uint16_t SPI_CR1_CPOL = 0x0002;
constexpr uint16_t SPI_CR1_MSTR = 0x0004;
constexpr uint16_t SPI_CR1_BR = 0x0038;
constexpr uint16_t SPI_CR1_BR_DIV128 = 0x0030;
constexpr uint16_t SPI_CR1_BR_DIV256 = 0x0038;
constexpr uint16_t SPI_CR1_SPE = 0x0040;
constexpr uint16_t SPI_CR1_LSBFIRST = 0x0080;
// With SSM set, this bit stands in for the NSS pin. A master must keep it at one, otherwise it
// sees a mode fault and drops out of master mode.
constexpr uint16_t SPI_CR1_SSI = 0x0100;
constexpr uint16_t SPI_CR1_SSM = 0x0200;
constexpr uint16_t SPI_CR1_RXONLY = 0x0400;
constexpr uint16_t SPI_CR1_DFF = 0x0800;
constexpr uint16_t SPI_CR1_CRCNEXT = 0x1000;
constexpr uint16_t SPI_CR1_CRCEN = 0x2000;
constexpr uint16_t SPI_CR1_BIDIOE = 0x4000;
constexpr uint16_t SPI_CR1_BIDIMODE = 0x8000;
constexpr uint16_t SPI_SR_RXNE = 0x0001;
constexpr uint16_t SPI_SR_TXE = 0x0002;
constexpr uint16_t SPI_SR_CHSIDE = 0x0004;
constexpr uint16_t SPI_SR_UDR = 0x0008;
constexpr uint16_t SPI_SR_CRCERR = 0x0010;
constexpr uint16_t SPI_SR_MODF = 0x0020;
constexpr uint16_t SPI_SR_OVR = 0x0040;
// Still set while the last frame is being shifted out, after TXE has already risen. Chip select
// should not be released before it clears.
constexpr uint16_t SPI_SR_BSY = 0x0080;

// ADC_CR1, ADC_CR2 and ADC_HTR. EXTSEL = 111 starts the regular group from SWSTART.
constexpr uint32_t ADC_CR1_EOCIE = 0x00000020;
constexpr uint32_t ADC_CR1_AWDIE = 0x00000040;
constexpr uint32_t ADC_CR1_JEOCIE = 0x00000080;
constexpr uint32_t ADC_CR1_SCAN = 0x00000100;
constexpr uint32_t ADC_CR1_AWDSGL = 0x00000200;
constexpr uint32_t ADC_CR1_JAUTO = 0x00000400;
constexpr uint32_t ADC_CR1_DISCEN = 0x00000800;
constexpr uint32_t ADC_CR1_JDISCEN = 0x00001000;
constexpr uint32_t ADC_CR1_JAWDEN = 0x00400000;
constexpr uint32_t ADC_CR1_AWDEN = 0x00800000;
constexpr uint32_t ADC_CR2_ADON = 0x00000001;
constexpr uint32_t ADC_CR2_CONT = 0x00000002;
constexpr uint32_t ADC_CR2_CAL = 0x00000004;
// Resets the calibration registers and goes before CAL. The hardware clears each of the two bits
// when its step is done, so code polls for zero.
constexpr uint32_t ADC_CR2_RSTCAL = 0x00000008;
constexpr uint32_t ADC_CR2_DMA = 0x00000100;
constexpr uint32_t ADC_CR2_ALIGN = 0x00000800;
constexpr uint32_t ADC_CR2_JEXTSEL = 0x00007000;
constexpr uint32_t ADC_CR2_JEXTTRIG = 0x00008000;
constexpr uint32_t ADC_CR2_EXTSEL = 0x000E0000;
// Equal to the mask because all three bits are ones. SWSTART starts a conversion only if EXTTRIG
// is set as well.
constexpr uint32_t ADC_CR2_EXTSEL_SWSTART = 0x000E0000;
constexpr uint32_t ADC_CR2_EXTTRIG = 0x00100000;
constexpr uint32_t ADC_CR2_JSWSTART = 0x00200000;
constexpr uint32_t ADC_CR2_SWSTART = 0x00400000;
constexpr uint32_t ADC_CR2_TSVREFE = 0x00800000;
constexpr uint32_t ADC_HTR_HT = 0x00000FFF;

#include "core_cm3.h"

#endif  // STM32F10X_H
