/*
 * Polled, blocking output on USART1: line, text and hex all send through put, which needs
 * print_init to have run.
 */
#include "probe.h"

namespace probe {

void configure_pin(uint32_t port, int pin, uint32_t mode_cnf) {
    volatile uint32_t &cr = reg(port + (pin < 8 ? 0x00 : 0x04));
    // Pin 9 sits in the second register at bits 4 to 7: (9 % 8) * 4 = 4.
    const int shift = (pin % 8) * 4;
    cr = (cr & ~(0xFu << shift)) | (mode_cnf << shift);
}

void print_init() {
    reg(kApb2Enr) |= kIopaEn | kUsart1En;
    configure_pin(kGpioA, 9, 0xB);                          // alternate push-pull, 50 MHz
    reg16(kUsart1 + usart::kBrr) = 0x45;                    // 8 MHz / (16 x 4.3125): 115 942 baud
    reg16(kUsart1 + usart::kCr1) = (1u << 13) | (1u << 3);  // UE, TE
}

void put(char c) {
    // Until TXE is set, a write to DR would overwrite the waiting character.
    while (!(reg16(kUsart1 + usart::kSr) & (1u << 7))) {
    }
    reg16(kUsart1 + usart::kDr) = static_cast<uint8_t>(c);
}

void text(const char *s) {
    while (*s)
        put(*s++);
}

void hex(uint32_t value) {
    // Top digit first, zeros kept: 0x1F prints 0000001F.
    for (int shift = 28; shift >= 0; shift -= 4)
        put("0123456789ABCDEF"[(value >> shift) & 0xF]);
}

void line(const char *label, uint32_t value) {
    text(label);
    put('=');
    hex(value);
    text("\r\n");
}

void flush() {
    // TC, not TXE, which rises while the last character is still shifting out.
    while (!(reg16(kUsart1 + usart::kSr) & (1u << 6))) {
    }
}

}  // namespace probe
