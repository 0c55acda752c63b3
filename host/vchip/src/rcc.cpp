/*
 * Models the reset and clock control registers and works out from them the frequencies the rest of
 * the chip runs at. A write to CR or CFGR passes through the PLL check and then the system clock
 * switch, since each step depends on the ready flags the one before leaves. Oscillator start-up
 * and PLL lock take simulated time: a scheduled event sets the ready flag later and carries on
 * along the same path. Clock listeners are called before the registers change. The AHB frequency
 * is cached, and the bus, timer and ADC clocks are derived from it on request.
 */
#include "vchip/rcc.h"

#include "vchip/flash.h"

#include <cstdio>

namespace vchip {

namespace {
// HPRE 1xxx and PPREx 1xx divide, by the powers of two the low bits pick; below, no division.
constexpr uint32_t kHpreDivides = 0x8;
constexpr uint32_t kPpreDivides = 0x4;

uint32_t ahb_divider(uint32_t hpre) {
    // The steps skip 32: HPRE 1011 gives index 3 and divides by 16, 1100 gives index 4 and divides
    // by 64.
    static constexpr uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & kHpreDivides) ? kDiv[hpre & (kHpreDivides - 1)] : 1;
}
uint32_t apb_divider(uint32_t ppre) {
    // PPRE 101 has low bits 1, so 2 << 1 divides by 4.
    return (ppre & kPpreDivides) ? (2u << (ppre & (kPpreDivides - 1))) : 1;
}
}  // namespace

Rcc::Rcc(Scheduler &scheduler, Findings &findings)
    : scheduler_(scheduler),
      findings_(findings),
      hse_ready_(scheduler,
                 [this] {
                     // The order matters: listeners run on the old state, then HSERDY lets a
                     // waiting PLL begin to lock, and a switch already requested to the HSE
                     // completes.
                     clocks_changing();
                     regs_.cr |= kHserdy;
                     update_pll();
                     update_switch();
                 }),
      pll_locked_(scheduler, [this] {
          clocks_changing();
          regs_.cr |= kPllrdy;
          update_switch();
      }) {}

uint32_t Rcc::read(uint32_t offset, unsigned) {
    switch (offset) {
        case CR:
            return regs_.cr;
        case CFGR:
            return regs_.cfgr;
        case CIR:
            return regs_.cir;
        case APB2RSTR:
            return regs_.apb2rstr;
        case APB1RSTR:
            return regs_.apb1rstr;
        case AHBENR:
            return regs_.ahbenr;
        case APB2ENR:
            return regs_.apb2enr;
        case APB1ENR:
            return regs_.apb1enr;
        case BDCR:
            return regs_.bdcr;
        case CSR:
            return regs_.csr;
        default:
            return 0;
    }
}

void Rcc::write(uint32_t offset, unsigned, uint32_t value) {
    switch (offset) {
        case CR: {
            // Called before any bit moves, so that listeners still see the frequencies in force up
            // to now.
            clocks_changing();
            const uint32_t was = regs_.cr;
            // RM0008 7.3.1: HSEBYP is written only while the HSE is off.
            if (was & kHseon)
                value = (value & ~kHsebyp) | (was & kHsebyp);
            // An oscillator or the PLL that feeds the system clock cannot be switched off.
            regs_.cr = (regs_.cr & ~Registers::kCrWritable) | (value & Registers::kCrWritable) |
                       (was & sources_in_use());
            // The HSI has no start-up delay here: its ready flag follows its enable bit within the
            // same write.
            regs_.cr = (regs_.cr & kHsion) ? (regs_.cr | kHsirdy) : (regs_.cr & ~kHsirdy);
            // Bypassed, the oscillator waits for an external clock on OSC_IN. This board has a
            // crystal there, which nothing drives: the HSE never becomes ready.
            if ((regs_.cr & kHseon) && !(was & kHseon) && crystal_ok_ && !(regs_.cr & kHsebyp)) {
                // Scheduled only when HSEON goes from 0 to 1, so writing CR again during start-up
                // does not begin the wait afresh.
                hse_ready_.schedule_in(hse_startup_);
            }
            if (!(regs_.cr & kHseon)) {
                hse_ready_.cancel();
                regs_.cr &= ~kHserdy;
            }
            // PLLRDY has to be cleared here, because update_pll() drops it only when the input is
            // lost, not when the PLL is switched off.
            if (!(regs_.cr & kPllon)) {
                pll_locked_.cancel();
                regs_.cr &= ~kPllrdy;
            }
            update_pll();
            update_switch();
            break;
        }
        case CFGR: {
            clocks_changing();
            // The PLL's source and multiplier are written only while the PLL is off.
            const uint32_t locked = (regs_.cr & kPllon) ? Registers::kPllConfig : 0;
            // Locked bits leave the writable mask and so keep their old value, while the rest of
            // the same write still takes effect.
            const uint32_t writable = Registers::kCfgrWritable & ~locked;
            regs_.cfgr = (regs_.cfgr & ~writable) | (value & writable);
            // A new HPRE changes HCLK without any change of source, a case in which
            // update_switch() would not refresh the cached value.
            update_hclk();
            update_pll();
            update_switch();
            break;
        }
        case CIR:
            regs_.cir = value & Registers::kCirWritable;
            break;
        case APB2RSTR:
        case APB1RSTR: {
            // RM0008 7.3.4, 7.3.5: a bit set resets its peripheral and holds it there until it is
            // cleared. The reset bits sit where the enable bits do, and exist where they do.
            const bool apb2 = offset == APB2RSTR;
            uint32_t &rstr = apb2 ? regs_.apb2rstr : regs_.apb1rstr;
            const uint32_t now = value & (apb2 ? Registers::kApb2Bits : Registers::kApb1Bits);
            // Only bits going from 0 to 1 count: with 0x1 held and 0x3 written, rising is 0x2. The
            // new value is stored before the listener runs, so held_in_reset() already answers
            // true for those peripherals.
            const uint32_t rising = now & ~rstr;
            rstr = now;
            gating_changed();
            if (rising != 0 && reset_listener_)
                reset_listener_({apb2 ? ClockGate::Bus::Apb2 : ClockGate::Bus::Apb1, rising});
            break;
        }
        case AHBENR:
            regs_.ahbenr = value & Registers::kAhbenrWritable;
            gating_changed();
            break;
        case APB2ENR:
            regs_.apb2enr = value & Registers::kApb2Bits;
            gating_changed();
            break;
        case APB1ENR:
            regs_.apb1enr = value & Registers::kApb1Bits;
            gating_changed();
            break;
        case BDCR:
            regs_.bdcr = value;
            break;
        case CSR:
            // RMVF clears the reset flags; LSION is kept, its oscillator is not modelled.
            regs_.csr = ((value & kRmvf) ? 0 : (regs_.csr & kResetFlags)) | (value & kLsion);
            break;
        default:
            break;
    }
}

// The reset flags gathered so far and BDCR survive, with the new cause added; all else returns to
// its defaults. Both events are cancelled first, or one left over from before would set a ready
// flag for an oscillator or PLL that is now off.
void Rcc::system_reset(uint32_t flag) {
    clocks_changing();
    hse_ready_.cancel();
    pll_locked_.cancel();
    const uint32_t flags = (regs_.csr & kResetFlags) | (flag & kResetFlags);
    const uint32_t bdcr = regs_.bdcr;
    regs_ = Registers{};
    regs_.csr = flags;
    regs_.bdcr = bdcr;
    update_hclk();
    gating_changed();
}

// Both events can alter CR through a ready flag and CFGR through SWS. The result is the earliest
// time something may change, not a promise that the awaited bit will; with neither event armed it
// is kNever.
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
            return (regs_.apb1enr & gate.bit) != 0;
        case ClockGate::Bus::Apb2:
            return (regs_.apb2enr & gate.bit) != 0;
        case ClockGate::Bus::Ahb:
            return (regs_.ahbenr & gate.bit) != 0;
    }
    return false;
}

// Only the two APB buses have reset registers here, so a gate on any other bus is never held.
bool Rcc::held_in_reset(ClockGate gate) const {
    switch (gate.bus) {
        case ClockGate::Bus::Apb1:
            return (regs_.apb1rstr & gate.bit) != 0;
        case ClockGate::Bus::Apb2:
            return (regs_.apb2rstr & gate.bit) != 0;
        default:
            return false;
    }
}

// Goes by SWS, the source in force, not by SW, the one requested. With SWS 2 and PLLSRC set, both
// HSEON and PLLON are in use.
uint32_t Rcc::sources_in_use() const {
    const uint32_t sws = (regs_.cfgr & kSws) >> kSwsShift;
    const bool pll_on_hse = (regs_.cfgr & kPllsrc) != 0;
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
    const bool input =
        (regs_.cfgr & kPllsrc) ? (regs_.cr & kHserdy) != 0 : (regs_.cr & kHsirdy) != 0;
    if (!(regs_.cr & kPllon) || !input) {
        pll_locked_.cancel();
        if (!input)
            regs_.cr &= ~kPllrdy;
        return;
    }
    // Calls during the lock time leave the armed event alone, so unrelated writes to CR or CFGR do
    // not prolong it.
    if (!(regs_.cr & kPllrdy) && !pll_locked_.armed())
        pll_locked_.schedule_in(kPllLock);
}

// The switch completes as soon as the selected source is ready.
void Rcc::update_switch() {
    const uint32_t sw = regs_.cfgr & kSw;
    // SW 3 matches no source, so it is never ready and the old clock stays in force.
    const bool ready = (sw == 0 && (regs_.cr & kHsirdy)) || (sw == 1 && (regs_.cr & kHserdy)) ||
                       (sw == 2 && (regs_.cr & kPllrdy));
    // Skipping a switch already made also keeps the latency check from recording the same finding
    // at each write. Callers have run clocks_changing() beforehand.
    if (ready && ((regs_.cfgr & kSws) >> kSwsShift) != sw) {
        regs_.cfgr = (regs_.cfgr & ~kSws) | (sw << kSwsShift);
        update_hclk();
        check_flash_latency();
    }
}

void Rcc::check_flash_latency() {
    if (flash_ == nullptr)
        return;
    const uint32_t hz = sysclk_hz();
    // The limits are inclusive: 24 MHz needs no wait state, 48 MHz one, 72 MHz two. The latency is
    // judged at the moment of the switch, so it must be raised before it.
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
    const uint32_t mul_bits = (regs_.cfgr & kPllmul) >> kPllmulShift;
    // The field counts from 2, so 7 multiplies by 9; 14 and 15 both give 16.
    const uint32_t mul = mul_bits >= 14 ? 16 : mul_bits + 2;
    uint32_t source = kHsiHz / 2;
    if (regs_.cfgr & kPllsrc) {
        source = (regs_.cfgr & kPllxtpre) ? kHseHz / 2 : kHseHz;
    }
    return source * mul;
}

uint32_t Rcc::sysclk_hz() const {
    switch ((regs_.cfgr & kSws) >> kSwsShift) {
        case 1:
            return kHseHz;
        case 2:
            return pll_hz();
        default:
            return kHsiHz;
    }
}

// Must run after any change to SWS or HPRE, or hclk_hz() and all that derives from it go stale.
void Rcc::update_hclk() {
    hclk_hz_ = sysclk_hz() / ahb_divider((regs_.cfgr & kHpre) >> kHpreShift);
}
uint32_t Rcc::pclk1_hz() const {
    return hclk_hz() / apb_divider((regs_.cfgr & kPpre1) >> kPpre1Shift);
}
uint32_t Rcc::pclk2_hz() const {
    return hclk_hz() / apb_divider((regs_.cfgr & kPpre2) >> kPpre2Shift);
}
// Timers run at twice the bus clock once the bus is divided: with HCLK at 72 MHz and PPRE1
// dividing by 2, PCLK1 is 36 MHz and the timers get 72 MHz.
uint32_t Rcc::apb1_timer_hz() const {
    return apb_divider((regs_.cfgr & kPpre1) >> kPpre1Shift) == 1 ? pclk1_hz() : 2 * pclk1_hz();
}
uint32_t Rcc::apb2_timer_hz() const {
    return apb_divider((regs_.cfgr & kPpre2) >> kPpre2Shift) == 1 ? pclk2_hz() : 2 * pclk2_hz();
}
uint32_t Rcc::adc_hz() const {
    // ADCPRE 0 to 3 divide by 2, 4, 6 and 8: from a PCLK2 of 72 MHz, a field of 2 gives 12 MHz.
    return pclk2_hz() / (2 * (((regs_.cfgr & kAdcpre) >> kAdcpreShift) + 1));
}

}  // namespace vchip
