// PLACEHOLDER: to be replaced by the full timer model.
#ifndef VCHIP_TIMER_H
#define VCHIP_TIMER_H
#include <array>
#include "vchip/gpio.h"
#include "vchip/nvic.h"
#include "vchip/rcc.h"
namespace vchip {
class Timer : public Peripheral, public PinDriver {
public:
    // `irq_line` < 0: the update interrupt goes nowhere this model serves (TIM1).
    Timer(const char *name, Scheduler &scheduler, Rcc &rcc, Nvic &nvic, bool advanced, int irq_line)
        : name_(name), scheduler_(scheduler), rcc_(rcc), nvic_(nvic), advanced_(advanced), irq_line_(irq_line) {}
    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override { return half_word_every_four(offset, 0x4C); }
    uint32_t read(uint32_t offset, unsigned) override { return regs_[offset / 4]; }
    void write(uint32_t offset, unsigned, uint32_t value) override { regs_[offset / 4] = static_cast<uint16_t>(value); }
    bool drives(int) const override { return false; }
    bool level(int) const override { return false; }
    Time next_change(int) const override { return kNever; }
    void input_changed(int channel, bool level) { (void)channel; (void)level; }
private:
    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    Nvic &nvic_;
    bool advanced_;
    int irq_line_;
    std::array<uint16_t, 20> regs_{};
};
}  // namespace vchip
#endif
