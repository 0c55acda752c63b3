// Reset and clock control: oscillators with their start-up times, the PLL, the system clock
// switch, the bus prescalers and the clock gates of every peripheral.
#ifndef VCHIP_RCC_H
#define VCHIP_RCC_H

#include <functional>
#include <vector>

#include "vchip/bus.h"

namespace vchip {

class Flash;

class Rcc : public Peripheral, public ClockGating {
  public:
    static constexpr uint32_t kHsiHz = 8000000;
    static constexpr uint32_t kHseHz = 8000000;  // the board's crystal
    // STM32F103 datasheet: tSU(HSE) typical 2 ms for an 8 MHz crystal (real ones take about
    // 1 ms to several); a board's scenario may set its own.
    static constexpr Time kHseStartup = 2 * kMs;
    // STM32F103 datasheet, PLL characteristics: tLOCK 200 us.
    static constexpr Time kPllLock = 200 * kUs;

    Rcc(Scheduler &scheduler, Findings &findings);
    void set_flash(const Flash *flash) { flash_ = flash; }
    // A dead crystal never reports ready: the clock set-up falls back to the HSI.
    void set_crystal_ok(bool ok) { crystal_ok_ = ok; }
    // From HSEON to HSERDY; for a crystal switched on from now on.
    void set_crystal_startup(Time startup) { hse_startup_ = startup; }

    const char *name() const override { return "RCC"; }
    uint8_t register_widths(uint32_t offset) const override {
        return word_every_four(offset, 0x24);
    }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    Time next_change(uint32_t offset) const override;
    bool clocked(ClockGate gate) const override;
    bool held_in_reset(ClockGate gate) const override;
    // Told of the peripherals an APBxRSTR write has just put in reset.
    void on_peripheral_reset(std::function<void(ClockGate)> listener) {
        reset_listener_ = std::move(listener);
    }

    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const { return hclk_hz_; }  // asked on every access of a core
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    uint32_t apb1_timer_hz() const;  // TIM2 to TIM4: twice PCLK1 unless APB1 is undivided
    uint32_t apb2_timer_hz() const;  // TIM1
    uint32_t adc_hz() const;

    // Called just before any clock changes, so that models bill elapsed time at the old rate.
    void on_clock_change(std::function<void()> listener) {
        listeners_.push_back(std::move(listener));
    }

  private:
    enum Reg : uint32_t {
        CR = 0x00,
        CFGR = 0x04,
        CIR = 0x08,
        APB2RSTR = 0x0C,
        APB1RSTR = 0x10,
        AHBENR = 0x14,
        APB2ENR = 0x18,
        APB1ENR = 0x1C,
        BDCR = 0x20,
        CSR = 0x24
    };
    void clocks_changing();
    uint32_t sources_in_use() const;
    void update_pll();
    void update_switch();
    void check_flash_latency();
    uint32_t pll_hz() const;
    void update_hclk();

    Scheduler &scheduler_;
    Findings &findings_;
    const Flash *flash_ = nullptr;
    bool crystal_ok_ = true;
    Time hse_startup_ = kHseStartup;
    uint32_t cr_ = 0x00000083;
    uint32_t cfgr_ = 0;
    uint32_t cir_ = 0;
    uint32_t apb2rstr_ = 0, apb1rstr_ = 0;
    uint32_t ahbenr_ = 0x14;
    uint32_t apb2enr_ = 0, apb1enr_ = 0;
    uint32_t bdcr_ = 0;
    uint32_t csr_ = 0x0C000000;
    uint32_t hclk_hz_ = kHsiHz;  // from CFGR, kept up to date by every change of it
    Event hse_ready_;
    Event pll_locked_;
    std::vector<std::function<void()>> listeners_;
    std::function<void(ClockGate)> reset_listener_;
};

class Flash : public Peripheral {
  public:
    const char *name() const override { return "FLASH"; }
    uint8_t register_widths(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    unsigned latency() const { return acr_ & 0x7; }
    bool prefetch() const { return (acr_ & 0x10) != 0; }  // PRFTBE

  private:
    uint32_t acr_ = 0x30;  // prefetch on and reported at reset
    uint32_t sr_ = 0, cr_ = 0x80, ar_ = 0;
};

}  // namespace vchip

#endif
