// PLACEHOLDER: to be replaced by the full SPI model.
#ifndef VCHIP_SPI_H
#define VCHIP_SPI_H
#include <array>
#include "vchip/gpio.h"
#include "vchip/rcc.h"
namespace vchip {
class Spi : public Peripheral, public PinDriver {
public:
    // `on_apb2`: clocked by PCLK2 (SPI1) rather than PCLK1 (SPI2).
    Spi(const char *name, Scheduler &scheduler, Rcc &rcc, bool on_apb2, Gpio &port, int sck_pin, int miso_pin, int mosi_pin)
        : name_(name), scheduler_(scheduler), rcc_(rcc), on_apb2_(on_apb2), port_(port), sck_(sck_pin), miso_(miso_pin), mosi_(mosi_pin) {}
    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override { return half_word_every_four(offset, 0x20); }
    uint32_t read(uint32_t offset, unsigned) override { return offset == 8 ? 0x03 : regs_[offset / 4]; }
    void write(uint32_t offset, unsigned, uint32_t value) override { regs_[offset / 4] = static_cast<uint16_t>(value); }
    bool drives(int) const override { return false; }
    bool level(int) const override { return false; }
    Time next_change(int) const override { return kNever; }
private:
    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    bool on_apb2_;
    Gpio &port_;
    int sck_, miso_, mosi_;
    std::array<uint16_t, 9> regs_{};
};
}  // namespace vchip
#endif
