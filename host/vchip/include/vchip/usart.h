// PLACEHOLDER: to be replaced by the full USART model.
#ifndef VCHIP_USART_H
#define VCHIP_USART_H
#include <array>
#include "vchip/gpio.h"
#include "vchip/nvic.h"
#include "vchip/rcc.h"
namespace vchip {
class Usart : public Peripheral, public PinDriver {
public:
    // Clocked by PCLK2 (USART1); TX and RX on pins `tx_pin` and `rx_pin` of `port`.
    Usart(const char *name, Scheduler &scheduler, Rcc &rcc, Nvic &nvic, int irq_line, Gpio &port, int tx_pin, int rx_pin)
        : name_(name), scheduler_(scheduler), rcc_(rcc), nvic_(nvic), irq_line_(irq_line), port_(port), tx_pin_(tx_pin), rx_pin_(rx_pin) {}
    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override { return half_word_every_four(offset, 0x18); }
    uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? 0xC0 : regs_[offset / 4]; }
    void write(uint32_t offset, unsigned, uint32_t value) override { regs_[offset / 4] = static_cast<uint16_t>(value); }
    bool drives(int) const override { return false; }
    bool level(int) const override { return true; }
    Time next_change(int) const override { return kNever; }
private:
    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    Nvic &nvic_;
    int irq_line_;
    Gpio &port_;
    int tx_pin_, rx_pin_;
    std::array<uint16_t, 7> regs_{};
};
}  // namespace vchip
#endif
