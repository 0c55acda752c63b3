// The Cortex-M3 system timer (SysTick) at 0xE000E010: a 24-bit down-counter on the processor
// clock or on the STM32F103's external reference, HCLK / 8.
//
// The counter is not stepped clock by clock: the model keeps its value at the last look and works
// out in closed form what the clock did since, so a running SysTick costs no event at all.
//
// Not modelled: the SysTick exception (TICKINT), which this firmware does not use; setting it is
// a finding, since the model would never raise it.
#ifndef VCHIP_SYSTICK_H
#define VCHIP_SYSTICK_H

#include <cstdint>

#include "vchip/findings.h"
#include "vchip/rcc.h"

namespace vchip {

class SystemTimer : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0xE000E000;  // mapped with the page it shares with ICTR
    enum Reg : uint32_t { CTRL = 0x10, LOAD = 0x14, VAL = 0x18, CALIB = 0x1C };
    static constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2;
    static constexpr uint32_t kCountFlag = 1u << 16;
    static constexpr uint32_t kCounterMask = 0x00FFFFFF;
    // PM0056 (STM32F10xxx Cortex-M3 programming manual), STK_CALIB: TENMS = 9000, 1 ms on the
    // 9 MHz reference (72 MHz HCLK / 8); NOREF = 0 (the reference exists), SKEW = 1 (the manual
    // says it reads as one: TENMS holds for 72 MHz only, not for the clock the chip runs at).
    static constexpr uint32_t kCalib = (1u << 30) | 9000;

    SystemTimer(Scheduler &scheduler, Rcc &rcc, Findings &findings);
    SystemTimer(const SystemTimer &) = delete;
    SystemTimer &operator=(const SystemTimer &) = delete;

    const char *name() const override { return "SysTick"; }
    uint8_t register_widths(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    Time next_change(uint32_t offset) const override;

    // The counter's clock now: HCLK, or the HCLK / 8 reference.
    uint32_t clock_hz() const;

    // What the counter and its reload hold at power-on: the ARMv7-M ARM (B3.3.2, table B3-7,
    // "SysTick register summary") leaves SYST_RVR and SYST_CVR UNKNOWN at reset, so a board's
    // first count can be anything up to 2^24 clocks. Taken as 24-bit values.
    void power_on(uint32_t load, uint32_t val);
    // A system reset stops the counter (SYST_CSR resets to ENABLE = TICKINT = 0, CLKSOURCE = 0
    // on this part); the counter and reload, left UNKNOWN, keep what they held.
    void reset() override;

  private:
    struct Count {
        uint32_t val = 0;
        bool wrapped = false;  // went from 1 to 0 on the way
    };
    bool enabled() const { return (regs_.ctrl & kEnable) != 0; }
    uint64_t cycles_at(Time t) const;
    Time time_of_cycle(uint64_t cycle) const;
    Count advance(uint32_t val, uint64_t clocks) const;
    Count now_count() const;
    void sync();
    void rebase();

    Scheduler &scheduler_;
    Rcc &rcc_;
    Findings &findings_;
    // Clock cycles counted from `anchor_`, of which `billed_` are done.
    Time anchor_ = 0;
    uint64_t billed_ = 0;
    // The registers at their reset values, with the bits software can write.
    struct Registers {
        static constexpr uint32_t kCtrlWritable = kEnable | kTickInt | kClkSource;
        uint32_t ctrl = 0;  // ENABLE, TICKINT, CLKSOURCE
        bool count_flag = false;
        uint32_t load = 0;
        uint32_t val = 0;
    };
    Registers regs_;
};

}  // namespace vchip

#endif
