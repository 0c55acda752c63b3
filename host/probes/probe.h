// What every probe shares: its registers, straight from the memory map of RM0008, and the lines it
// prints on USART1 (PA9, 115200 baud from the 8 MHz HSI the part starts on, polled).
#ifndef ORVANEL_PROBE_H
#define ORVANEL_PROBE_H

#include <stdint.h>

namespace probe {

inline volatile uint32_t &reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t *>(address);
}

// The 16-bit registers of USART, SPI and the timers, accessed by half-words: the manual allows
// words as well, these probes need not rely on it.
inline volatile uint16_t &reg16(uint32_t address) {
    return *reinterpret_cast<volatile uint16_t *>(address);
}

// Base addresses, RM0008 3.3 Memory map; the Cortex-M3 system control space.
constexpr uint32_t kRcc = 0x40021000, kGpioA = 0x40010800, kGpioB = 0x40010C00;
constexpr uint32_t kUsart1 = 0x40013800, kSpi1 = 0x40013000, kAdc2 = 0x40012800;
constexpr uint32_t kTim1 = 0x40012C00, kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
constexpr uint32_t kSysTick = 0xE000E010, kNvicIser = 0xE000E100, kNvicIpr = 0xE000E400;
constexpr uint32_t kScbAircr = 0xE000ED0C;

// RCC, RM0008 7.3.
constexpr uint32_t kApb2Enr = kRcc + 0x18, kApb1Enr = kRcc + 0x1C, kCfgr = kRcc + 0x04;
constexpr uint32_t kIopaEn = 1u << 2, kIopbEn = 1u << 3, kAdc2En = 1u << 10, kSpi1En = 1u << 12,
                   kTim1En = 1u << 11, kUsart1En = 1u << 14;
constexpr uint32_t kTim2En = 1u << 0, kTim3En = 1u << 1, kTim4En = 1u << 2;

// One pin's four bits in CRL/CRH, RM0008 9.2.1.
void configure_pin(uint32_t port, int pin, uint32_t mode_cnf);

// USART registers, RM0008 27.6.
namespace usart {
constexpr uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10;
}

// Timer registers, RM0008 15.4.
namespace tim {
constexpr uint32_t kCr1 = 0x00, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18,
                   kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kCcr1 = 0x34, kCcr2 = 0x38,
                   kRcr = 0x30;
}

void print_init();  // USART1 on, TX only, 8N1
void put(char c);
void text(const char *s);
void hex(uint32_t value);                      // eight digits
void line(const char *label, uint32_t value);  // "label=XXXXXXXX\r\n"
void flush();                                  // until the last stop bit has left (TC)

}  // namespace probe

// Where every probe ends: the tests stop the core at its first instruction.
extern "C" void probe_done();

#endif
