// The independent watchdog (RM0008 section 19) on the low-speed internal oscillator, and the
// debug unit's control register that can freeze it (RM0008 section 31.16).
//
// The watchdog's 12-bit down-counter is not stepped: the model keeps when it was last reloaded
// and arms one event at the instant it would run out, which resets the chip.
#ifndef VCHIP_IWDG_H
#define VCHIP_IWDG_H

#include <functional>

#include "vchip/findings.h"
#include "vchip/peripheral.h"
#include "vchip/scheduler.h"

namespace vchip {

// DBGMCU at 0xE0042000 (RM0008 31.16): IDCODE and CR. Nothing but the freeze bits is modelled;
// the others (sleep, stop and standby under debug, the trace pins) are kept as written.
class Dbgmcu : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0xE0042000;
    enum Reg : uint32_t { IDCODE = 0x00, CR = 0x04 };
    static constexpr uint32_t kDbgIwdgStop = 1u << 8;
    // RM0008 31.6.1, DBGMCU_IDCODE: DEV_ID 0x410 for the medium-density line, REV_ID 0x2003
    // (revision Y, the one in production).
    static constexpr uint32_t kIdcode = 0x20036410;
    // DBGMCU_CR's bits: DBG_SLEEP, DBG_STOP, DBG_STANDBY (2:0), TRACE_IOEN and TRACE_MODE
    // (7:5), and the freeze bits of the watchdogs, timers, CAN and I2C of this part (16:8).
    static constexpr uint32_t kCrWritable = 0x7u | (0x7u << 5) | (0x1FFu << 8);

    const char *name() const override { return "DBGMCU"; }
    uint8_t register_widths(uint32_t offset) const override { return word_every_four(offset, CR); }
    uint32_t read(uint32_t offset, unsigned) override {
        return offset == IDCODE ? kIdcode : offset == CR ? cr_ : 0;
    }
    void write(uint32_t offset, unsigned, uint32_t value) override {
        if (offset == CR)
            cr_ = value & kCrWritable;
    }
    Time next_change(uint32_t) const override { return kNever; }
    // DBGMCU_CR is reset by a power-on reset only (RM0008 31.16.3): a system reset keeps it.
    bool iwdg_frozen_in_debug() const { return (cr_ & kDbgIwdgStop) != 0; }

  private:
    uint32_t cr_ = 0;
};

class Iwdg : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40003000;
    enum Reg : uint32_t { KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C };
    // IWDG_KR keys (RM0008 19.4.1).
    static constexpr uint32_t kKeyAccess = 0x5555, kKeyReload = 0xAAAA, kKeyStart = 0xCCCC;
    static constexpr uint32_t kPvu = 1u << 0, kRvu = 1u << 1;  // IWDG_SR
    static constexpr uint32_t kReloadReset = 0xFFF;            // IWDG_RLR at reset
    // The LSI as the datasheet gives it (STM32F103x8/B, LSI oscillator characteristics):
    // 40 kHz typical, 30 kHz to 60 kHz over parts and conditions.
    static constexpr uint32_t kLsiTypicalHz = 40000, kLsiMinHz = 30000, kLsiMaxHz = 60000;
    // RM0008 19.4.4: an update of PR or RLR in the VDD domain "takes up to 5 RC 40 kHz cycles";
    // the model takes all five.
    static constexpr uint64_t kUpdateLsiCycles = 5;

    // `expired` is told when the counter runs out: the chip's system reset.
    Iwdg(Scheduler &scheduler, Findings &findings, const Dbgmcu &dbgmcu,
         std::function<void()> expired);
    Iwdg(const Iwdg &) = delete;
    Iwdg &operator=(const Iwdg &) = delete;

    const char *name() const override { return "IWDG"; }
    // 16-bit registers that take words as well (RM0008 19.4: "can be accessed by half-words
    // (16-bit) or words (32-bit)").
    uint8_t register_widths(uint32_t offset) const override {
        return (offset % 4 == 0 && offset <= SR) ? (kHalf | kWord) : 0;
    }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    Time next_change(uint32_t offset) const override;
    // A system reset stops the watchdog: it runs again only once software starts it (the
    // hardware-watchdog option byte, which would start it at reset, is not set on this part).
    void reset() override;

    // The oscillator's frequency, from the scenario; for counting from now on.
    void set_lsi_hz(uint32_t hz);
    uint32_t lsi_hz() const { return lsi_hz_; }
    bool running() const { return running_; }
    // When the counter runs out if nothing reloads it; kNever while stopped.
    Time expiry() const { return running_ ? expiry_.when() : kNever; }
    // The core was held by a debugger: told so that a watchdog left counting meanwhile is
    // reported (on a board it goes on counting in the halt, simulated time does not pass).
    void debugger_halted();

  private:
    // The LSI clocks in one tick of the counter: 4 x 2^PR, at most 256 (RM0008 19.4.2).
    uint64_t divider() const { return uint64_t{4} << (pr_ < 6 ? pr_ : 6); }
    void reload();
    // Counts on at the present divider and clock from the counter's value now.
    void recount();

    Scheduler &scheduler_;
    Findings &findings_;
    const Dbgmcu &dbgmcu_;
    std::function<void()> expired_;
    uint32_t lsi_hz_ = kLsiTypicalHz;
    bool running_ = false;
    bool unlocked_ = false;  // 0x5555 written: PR and RLR take writes
    // The values in force (the VDD domain's) and those on their way there, with SR's flags.
    uint32_t pr_ = 0, rlr_ = kReloadReset;
    uint32_t pr_next_ = 0, rlr_next_ = kReloadReset;
    uint32_t sr_ = 0;
    // The counter's value at `anchor_`, from which it counts down a tick at a time.
    uint32_t count_ = kReloadReset;
    Time anchor_ = 0;
    bool halt_reported_ = false;
    Event expiry_;
    Event pr_update_, rlr_update_;
};

}  // namespace vchip

#endif
