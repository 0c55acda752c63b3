// PLACEHOLDER: to be replaced by the full ADC model.
#ifndef VCHIP_ADC_H
#define VCHIP_ADC_H
#include <array>
#include "vchip/gpio.h"
#include "vchip/rcc.h"
namespace vchip {
class Adc : public Peripheral {
public:
    // Channels 0 to 7 are PA0 to PA7 of `port_a`, read as voltages against VREF+.
    Adc(const char *name, Scheduler &scheduler, Rcc &rcc, Findings &findings, Gpio &port_a)
        : name_(name), scheduler_(scheduler), rcc_(rcc), findings_(findings), port_a_(port_a) {}
    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override { return word_every_four(offset, 0x4C); }
    uint32_t read(uint32_t offset, unsigned) override { return regs_[offset / 4]; }
    void write(uint32_t offset, unsigned, uint32_t value) override { regs_[offset / 4] = value; }
private:
    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    Findings &findings_;
    Gpio &port_a_;
    std::array<uint32_t, 20> regs_{};
};
}  // namespace vchip
#endif
