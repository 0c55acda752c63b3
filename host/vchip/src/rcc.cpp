/*
 * Models the clock tree and its registers: writes to CR and CFGR start oscillators and the PLL,
 * and two scheduled events raise the ready flags later. Each such write or event first calls the
 * clock listeners, then changes the registers, then lets update_pll and update_switch work out
 * what follows, in that order because the switch depends on the PLL's ready flag. The bus, timer
 * and ADC rates derive from CFGR and the cached HCLK. A small flash register block at the end
 * supplies the wait states that are checked when the system clock switches.
 */
#include "vchip/rcc.h"

#include <cstdio>

namespace vchip {

namespace {
constexpr uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17;
constexpr uint32_t kHsebyp = 1u << 18;
constexpr uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr uint32_t kRmvf = 1u << 24;
// The ready flags are left out, so a write to CR cannot set or clear them directly; only the
// model's own steps do.
constexpr uint32_t kCrWritable = 0x010D00F9;  // HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON
constexpr uint32_t kSwsShift = 2;
constexpr uint32_t kPllsrc = 1u << 16;
constexpr uint32_t kPllConfig = 0x003F0000;  // PLLSRC, PLLXTPRE, PLLMUL
constexpr uint32_t kApb2Bits = 0x0038FFFD;   // the peripherals of APB2ENR and APB2RSTR
constexpr uint32_t kApb1Bits = 0x3AFEC9FF;

// Values below 8 leave the clock undivided. There is no division by 32: 0xB selects index 3 and
// gives 16, and 0xC gives 64.
uint32_t ahb_divider(uint32_t hpre) {
    static constexpr uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 0x8) ? kDiv[hpre & 0x7] : 1;
}
// Values below 4 leave the clock undivided; 4 gives 2u << 0 = 2 and 7 gives 2u << 3 = 16.
uint32_t apb_divider(uint32_t ppre) {
    return (ppre & 0x4) ? (2u << (ppre & 0x3)) : 1;
}
}  // namespace

Rcc::Rcc(Scheduler &scheduler, Findings &findings)
    : scheduler_(scheduler),
      findings_(findings),
      hse_ready_(scheduler,
                 [this] {
                     // Called before the flag is set, so a listener that asks for a rate still
                     // gets the old one.
                     clocks_changing();
                     cr_ |= kHserdy;
                     // HSERDY may be the input the PLL was waiting for, so locking can start here;
                     // the switch to the PLL then waits for the second event.
                     update_pll();
                     update_switch();
                 }),
      pll_locked_(scheduler, [this] {
          clocks_changing();
          cr_ |= kPllrdy;
          update_switch();
      }) {}

uint32_t Rcc::read(uint32_t offset, unsigned) {
    switch (offset) {
        case CR:
            return cr_;
        case CFGR:
            return cfgr_;
        case CIR:
            return cir_;
        case APB2RSTR:
            return apb2rstr_;
        case APB1RSTR:
            return apb1rstr_;
        case AHBENR:
            return ahbenr_;
        case APB2ENR:
            return apb2enr_;
        case APB1ENR:
            return apb1enr_;
        case BDCR:
            return bdcr_;
        case CSR:
            return csr_;
        default:
            return 0;
    }
}

void Rcc::write(uint32_t offset, unsigned, uint32_t value) {
    switch (offset) {
        case CR: {
            // Listeners are told on every write to CR or CFGR, even one that turns out to change
            // nothing.
            clocks_changing();
            const uint32_t was = cr_;
            // RM0008 7.3.1: HSEBYP is written only while the HSE is off.
            if (was & kHseon)
                value = (value & ~kHsebyp) | (was & kHsebyp);
            // An oscillator or the PLL that feeds the system clock cannot be switched off.
            cr_ = (cr_ & ~kCrWritable) | (value & kCrWritable) | (was & sources_in_use());
            // The HSI has no start-up delay here: its ready flag follows HSION within the same
            // write.
            cr_ = (cr_ & kHsion) ? (cr_ | kHsirdy) : (cr_ & ~kHsirdy);
            // Bypassed, the oscillator waits for an external clock on OSC_IN. This board has a
            // crystal there, which nothing drives: the HSE never becomes ready.
            if ((cr_ & kHseon) && !(was & kHseon) && crystal_ok_ && !(cr_ & kHsebyp)) {
                // Only a rising HSEON gets here, so writing CR again during start-up does not
                // restart the wait.
                hse_ready_.schedule_in(hse_startup_);
            }
            if (!(cr_ & kHseon)) {
                hse_ready_.cancel();
                cr_ &= ~kHserdy;
            }
            // update_pll cancels the lock too, but it drops PLLRDY only when the input is lost, so
            // switching the PLL off has to clear the flag here.
            if (!(cr_ & kPllon)) {
                pll_locked_.cancel();
                cr_ &= ~kPllrdy;
            }
            update_pll();
            update_switch();
            break;
        }
        case CFGR: {
            clocks_changing();
            // The PLL's source and multiplier are written only while the PLL is off.
            const uint32_t locked = (cr_ & kPllon) ? kPllConfig : 0;
            // Bits 2 and 3, the switch status, are never writable; update_switch alone sets them.
            // With the PLL on, the mask shrinks to 0x07C0FFF3.
            const uint32_t writable = 0x07FFFFF3 & ~locked;
            cfgr_ = (cfgr_ & ~writable) | (value & writable);
            // The AHB prescaler may have changed without a switch of source, and update_switch
            // refreshes HCLK only when it switches.
            update_hclk();
            update_pll();
            update_switch();
            break;
        }
        case CIR:
            cir_ = value & 0x00001F00;
            break;
        case APB2RSTR:
        case APB1RSTR: {
            // RM0008 7.3.4, 7.3.5: a bit set resets its peripheral and holds it there until it is
            // cleared. The reset bits sit where the enable bits do, and exist where they do.
            const bool apb2 = offset == APB2RSTR;
            uint32_t &rstr = apb2 ? apb2rstr_ : apb1rstr_;
            const uint32_t now = value & (apb2 ? kApb2Bits : kApb1Bits);
            // Only newly set bits are reported: with 0x4 held, writing 0x14 gives 0x10, so a
            // peripheral already in reset is not reset again.
            const uint32_t rising = now & ~rstr;
            rstr = now;
            gating_changed();
            // The register is stored first, so held_in_reset already answers true if the listener
            // asks.
            if (rising != 0 && reset_listener_)
                reset_listener_({apb2 ? ClockGate::Bus::Apb2 : ClockGate::Bus::Apb1, rising});
            break;
        }
        case AHBENR:
            ahbenr_ = value & 0x557;
            gating_changed();
            break;
        case APB2ENR:
            apb2enr_ = value & kApb2Bits;
            gating_changed();
            break;
        case APB1ENR:
            apb1enr_ = value & kApb1Bits;
            gating_changed();
            break;
        case BDCR:
            bdcr_ = value;
            break;
        case CSR:
            // RMVF clears the reset flags; LSION is kept, its oscillator is not modelled.
            csr_ = ((value & kRmvf) ? 0 : (csr_ & 0xFC000000)) | (value & 0x1);
            break;
        default:
            break;
    }
}

// The earlier of the two armed events, or kNever. While the PLL waits for the HSE its lock is not
// armed yet, so the answer is the HSE's time and has to be asked for again after that.
Time Rcc::next_change(uint32_t offset) const {
    if (offset != CR && offset != CFGR) {
        return kNever;
    }
    Time t = kNever;
    if (hse_ready_.armed())
        t = hse_ready_.when();
    if (pll_locked_.armed() && pll_locked_.when() < t)
        t = pll_locked_.when();
    return t;
}

bool Rcc::clocked(ClockGate gate) const {
    switch (gate.bus) {
        case ClockGate::Bus::Always:
            return true;
        case ClockGate::Bus::Apb1:
            return (apb1enr_ & gate.bit) != 0;
        case ClockGate::Bus::Apb2:
            return (apb2enr_ & gate.bit) != 0;
        case ClockGate::Bus::Ahb:
            return (ahbenr_ & gate.bit) != 0;
    }
    return false;
}

bool Rcc::held_in_reset(ClockGate gate) const {
    switch (gate.bus) {
        case ClockGate::Bus::Apb1:
            return (apb1rstr_ & gate.bit) != 0;
        case ClockGate::Bus::Apb2:
            return (apb2rstr_ & gate.bit) != 0;
        default:
            return false;
    }
}

// Goes by the switch status, not the requested source, so the old source stays protected until the
// switch completes. Running from the PLL on the HSE gives HSEON and PLLON, which leaves the HSI
// free to be switched off.
uint32_t Rcc::sources_in_use() const {
    const uint32_t sws = (cfgr_ >> kSwsShift) & 0x3;
    const bool pll_on_hse = (cfgr_ & kPllsrc) != 0;
    uint32_t in_use = 0;
    if (sws == 0 || (sws == 2 && !pll_on_hse))
        in_use |= kHsion;
    if (sws == 1 || (sws == 2 && pll_on_hse))
        in_use |= kHseon;
    if (sws == 2)
        in_use |= kPllon;
    return in_use;
}

// The PLL starts locking once it is on and its input runs, and loses its lock with its input.
void Rcc::update_pll() {
    const bool input = (cfgr_ & kPllsrc) ? (cr_ & kHserdy) != 0 : (cr_ & kHsirdy) != 0;
    if (!(cr_ & kPllon) || !input) {
        pll_locked_.cancel();
        if (!input)
            cr_ &= ~kPllrdy;
        return;
    }
    // This runs on every CR and CFGR write; without the armed test each one would push the lock
    // further away.
    if (!(cr_ & kPllrdy) && !pll_locked_.armed())
        pll_locked_.schedule_in(kPllLock);
}

// The switch completes as soon as the selected source is ready.
void Rcc::update_switch() {
    const uint32_t sw = cfgr_ & 0x3;
    const bool ready = (sw == 0 && (cr_ & kHsirdy)) || (sw == 1 && (cr_ & kHserdy)) ||
                       (sw == 2 && (cr_ & kPllrdy));
    // A source that is not ready leaves the status alone, and the ready events try again. The
    // value 3 matches no source and never completes.
    if (ready && ((cfgr_ >> kSwsShift) & 0x3) != sw) {
        cfgr_ = (cfgr_ & ~0xCu) | (sw << kSwsShift);
        update_hclk();
        check_flash_latency();
    }
}

void Rcc::check_flash_latency() {
    if (flash_ == nullptr)
        return;
    const uint32_t hz = sysclk_hz();
    // The limits are inclusive: 48 MHz needs one wait state and 24 MHz none, while 72 MHz needs
    // two.
    const unsigned needed = hz > 48000000 ? 2 : hz > 24000000 ? 1 : 0;
    if (flash_->latency() < needed) {
        char detail[80];
        std::snprintf(detail, sizeof detail, "SYSCLK %u Hz with %u flash wait states", hz,
                      flash_->latency());
        findings_.record(FindingKind::ClockOutOfRange, scheduler_.now(), 0x40022000, 4, detail);
    }
}

void Rcc::clocks_changing() {
    for (auto &listener : listeners_)
        listener();
}

uint32_t Rcc::pll_hz() const {
    const uint32_t mul_bits = (cfgr_ >> 18) & 0xF;
    // Codes 14 and 15 both mean 16; below that the factor is the code plus 2, so 7 gives 9.
    const uint32_t mul = mul_bits >= 14 ? 16 : mul_bits + 2;
    uint32_t source = kHsiHz / 2;
    if (cfgr_ & (1u << 16)) {
        source = (cfgr_ & (1u << 17)) ? kHseHz / 2 : kHseHz;
    }
    return source * mul;
}

uint32_t Rcc::sysclk_hz() const {
    switch ((cfgr_ >> kSwsShift) & 0x3) {
        case 1:
            return kHseHz;
        case 2:
            return pll_hz();
        default:
            return kHsiHz;
    }
}

// HCLK is cached, so this must run after any change to the switch status or the AHB prescaler.
void Rcc::update_hclk() {
    hclk_hz_ = sysclk_hz() / ahb_divider((cfgr_ >> 4) & 0xF);
}
uint32_t Rcc::pclk1_hz() const {
    return hclk_hz() / apb_divider((cfgr_ >> 8) & 0x7);
}
uint32_t Rcc::pclk2_hz() const {
    return hclk_hz() / apb_divider((cfgr_ >> 11) & 0x7);
}
// Timers run at twice the bus clock once the bus is divided: HCLK at 72 MHz divided by 2 gives a
// 36 MHz bus and 72 MHz timers.
uint32_t Rcc::apb1_timer_hz() const {
    return apb_divider((cfgr_ >> 8) & 0x7) == 1 ? pclk1_hz() : 2 * pclk1_hz();
}
uint32_t Rcc::apb2_timer_hz() const {
    return apb_divider((cfgr_ >> 11) & 0x7) == 1 ? pclk2_hz() : 2 * pclk2_hz();
}
// The two-bit field 0 to 3 divides by 2, 4, 6 or 8.
uint32_t Rcc::adc_hz() const {
    return pclk2_hz() / (2 * (((cfgr_ >> 14) & 0x3) + 1));
}

uint8_t Flash::register_widths(uint32_t offset) const {
    return offset == 0x18 ? 0 : word_every_four(offset, 0x20);
}

uint32_t Flash::read(uint32_t offset, unsigned) {
    switch (offset) {
        case 0x00:
            return (acr_ & 0x1F) | ((acr_ & 0x10) << 1);  // PRFTBS mirrors PRFTBE
        case 0x0C:
            return sr_;
        case 0x10:
            return cr_;
        case 0x14:
            return ar_;
        case 0x1C:
            return 0x03FFFFFC;  // option bytes: read protection off
        case 0x20:
            return 0xFFFFFFFF;  // no write protection
        default:
            return 0;
    }
}

// Only the access control register takes a write; at other offsets the value is dropped. Bit 5 is
// not stored but rebuilt from bit 4 on reading, so 0x12 reads back as 0x32.
void Flash::write(uint32_t offset, unsigned, uint32_t value) {
    if (offset == 0x00)
        acr_ = value & 0x1F;
}

}  // namespace vchip
