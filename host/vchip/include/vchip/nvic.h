// The nested vectored interrupt controller of the core, for the 43 lines of this chip, and the
// system control block beside it.
#ifndef VCHIP_NVIC_H
#define VCHIP_NVIC_H

#include <array>

#include "vchip/peripheral.h"

namespace vchip {

class Nvic : public Peripheral {
  public:
    static constexpr int kLines = 43;
    static constexpr int kThreadPriority = 256;  // below every configurable level

    const char *name() const override { return "NVIC"; }
    uint8_t register_widths(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // A peripheral's interrupt request, as a level.
    void set_level(int line, bool high);
    // The line a core at `current_priority` (a priority byte, or kThreadPriority) should take
    // now, or -1: the pending line first by priority, then by number, if its group priority
    // is above the current one's.
    int next_to_take(int current_priority) const;
    // AIRCR.PRIGROUP: priority bits [7:n+1] are the group priority that alone decides
    // preemption, bits [n:0] the subpriority.
    void set_priority_grouping(uint32_t prigroup) { group_mask_ = 0xFFu << (prigroup + 1); }
    int group_priority(int priority) const {
        return priority >= kThreadPriority ? priority : static_cast<int>(priority & group_mask_);
    }
    bool anything_to_take() const { return (pending_ & enabled_ & ~active_) != 0; }
    void activate(int line);          // entry: pending to active
    void deactivate(int line);        // return: a request still standing pends again
    void entry_taken_over(int line);  // a late arrival took its entry: pending again
    int priority(int line) const { return priority_[line] & 0xF0; }

    // ICSR's view: the interrupt being handled (the active one of the most urgent group, the
    // others it preempted being less urgent) and the one that would be taken next; -1 for none.
    int running() const;
    int most_urgent_pending() const;
    int active_count() const { return __builtin_popcountll(active_); }
    bool any_pending() const { return pending_ != 0; }

    bool enabled(int line) const { return (enabled_ >> line) & 1; }
    bool pending(int line) const { return (pending_ >> line) & 1; }
    bool active(int line) const { return (active_ >> line) & 1; }

  private:
    using Mask = uint64_t;
    static constexpr Mask kAll = (Mask{1} << kLines) - 1;
    uint32_t word_of(Mask m, uint32_t index) const {
        return index == 0 ? uint32_t(m) : index == 1 ? uint32_t(m >> 32) : 0;
    }
    Mask mask_of(uint32_t index, uint32_t value) const {
        return (index == 0 ? Mask{value} : index == 1 ? Mask{value} << 32 : 0) & kAll;
    }

    Mask enabled_ = 0, pending_ = 0, active_ = 0, level_ = 0;
    std::array<uint8_t, kLines> priority_{};
    uint32_t group_mask_ = 0xFE;  // PRIGROUP 0
};

class Scb : public Peripheral {
  public:
    const char *name() const override { return "SCB"; }
    uint8_t register_widths(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t vtor() const { return vtor_; }
    uint8_t system_priority(int exception) const { return shp_[exception - 4]; }  // 4 to 15
    // The controller that applies AIRCR's priority grouping.
    void set_nvic(Nvic *nvic) { nvic_ = nvic; }

  private:
    Nvic *nvic_ = nullptr;
    uint32_t icsr_ = 0, vtor_ = 0, prigroup_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
    uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0, afsr_ = 0;
    std::array<uint8_t, 12> shp_{};
};

}  // namespace vchip

#endif
