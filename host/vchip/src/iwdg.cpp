#include "vchip/iwdg.h"

namespace vchip {

Iwdg::Iwdg(Scheduler &scheduler, Findings &findings, const Dbgmcu &dbgmcu,
           std::function<void()> expired)
    : scheduler_(scheduler),
      findings_(findings),
      dbgmcu_(dbgmcu),
      expired_(std::move(expired)),
      expiry_(scheduler,
              [this] {
                  running_ = false;
                  if (expired_)
                      expired_();
              }),
      pr_update_(scheduler,
                 [this] {
                     recount();
                     pr_ = pr_next_;
                     sr_ &= ~kPvu;
                     if (running_)
                         recount();
                 }),
      rlr_update_(scheduler, [this] {
          rlr_ = rlr_next_;
          sr_ &= ~kRvu;
      }) {}

uint32_t Iwdg::read(uint32_t offset, unsigned) {
    switch (offset) {
        case PR:  // the value in the VDD domain, the old one until PVU clears (RM0008 19.4.2)
            return pr_;
        case RLR:
            return rlr_;
        case SR:
            return sr_;
        default:
            return 0;  // KR is write-only
    }
}

void Iwdg::write(uint32_t offset, unsigned, uint32_t value) {
    const Time lsi_cycles = cycles_to_time_up(kUpdateLsiCycles, lsi_hz_);
    switch (offset) {
        case KR: {
            // RM0008 19.3.2: any key but 0x5555 protects PR and RLR again, a reload included.
            const uint32_t key = value & 0xFFFF;
            unlocked_ = key == kKeyAccess;
            if (key == kKeyReload && running_) {
                reload();
            } else if (key == kKeyStart && !running_) {
                // Started, the counter begins from its reset value, 0xFFF (RM0008 19.3.1), not
                // from RLR: the first reload takes RLR.
                running_ = true;
                halt_reported_ = false;
                count_ = kReloadReset;
                anchor_ = scheduler_.now();
                recount();
            }
            break;
        }
        // RM0008 19.4.2, 19.4.3: written only after 0x5555, and only while the last update has
        // finished (PVU, RVU clear); the new value is in force once its flag clears.
        case PR:
            if (unlocked_ && !(sr_ & kPvu)) {
                pr_next_ = value & 0x7;
                sr_ |= kPvu;
                pr_update_.schedule_in(lsi_cycles);
            }
            break;
        case RLR:
            if (unlocked_ && !(sr_ & kRvu)) {
                rlr_next_ = value & 0xFFF;
                sr_ |= kRvu;
                rlr_update_.schedule_in(lsi_cycles);
            }
            break;
        default:
            break;  // SR is read-only
    }
}

Time Iwdg::next_change(uint32_t offset) const {
    if (offset != SR || sr_ == 0)
        return kNever;
    Time t = kNever;
    if (pr_update_.armed())
        t = pr_update_.when();
    if (rlr_update_.armed() && rlr_update_.when() < t)
        t = rlr_update_.when();
    return t;
}

void Iwdg::reload() {
    count_ = rlr_;
    anchor_ = scheduler_.now();
    recount();
}

// The counter reads `count_` at `anchor_` and goes down a tick each divider() LSI cycles. The
// reset comes a tick after it reaches 0: RM0008 table 96 gives 0.1 ms at RL = 0 with /4 at 40 kHz,
// one whole tick. A change of prescaler or clock counts on from the ticks done so far, the part
// of a tick under way starting afresh.
void Iwdg::recount() {
    if (!running_)
        return;
    const uint64_t done = time_to_cycles(scheduler_.now() - anchor_, lsi_hz_) / divider();
    count_ = done >= count_ ? 0 : count_ - static_cast<uint32_t>(done);
    anchor_ = scheduler_.now();
    expiry_.schedule_at(anchor_ + cycles_to_time_up((uint64_t{count_} + 1) * divider(), lsi_hz_));
}

void Iwdg::set_lsi_hz(uint32_t hz) {
    recount();  // the ticks so far at the old clock
    lsi_hz_ = hz;
    recount();
}

void Iwdg::reset() {
    expiry_.cancel();
    pr_update_.cancel();
    rlr_update_.cancel();
    running_ = unlocked_ = halt_reported_ = false;
    pr_ = pr_next_ = 0;
    rlr_ = rlr_next_ = kReloadReset;
    sr_ = 0;
    count_ = kReloadReset;
}

// RM0008 31.16.3, DBG_IWDG_STOP: set, the counter stops while the core is halted; clear, it runs
// on. Simulated time does not pass in a halt, so the model cannot count it; it says so once a
// run of the watchdog, since on a board the halt may well outlast the time-out.
void Iwdg::debugger_halted() {
    if (!running_ || dbgmcu_.iwdg_frozen_in_debug() || halt_reported_)
        return;
    halt_reported_ = true;
    findings_.record(FindingKind::NotModelled, scheduler_.now(), Dbgmcu::kBase + Dbgmcu::CR, 4,
                     "IWDG running while the debugger halts the core, DBG_IWDG_STOP clear: on a "
                     "board it counts on through the halt and may reset the chip; here the halt "
                     "takes no time");
}

}  // namespace vchip
