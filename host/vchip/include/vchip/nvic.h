// The nested vectored interrupt controller of the core, for the 43 lines of this chip, and the
// system control block beside it.
#ifndef VCHIP_NVIC_H
#define VCHIP_NVIC_H

#include <array>

#include "vchip/peripheral.h"
#include "vchip/scheduler.h"

namespace vchip {

class Nvic : public Peripheral {
  public:
    // `clock`, when given, times each request's pending (pended_at).
    explicit Nvic(const Scheduler *clock = nullptr) : clock_(clock) {}

    static constexpr int kLines = 43;
    static constexpr int kThreadPriority = 256;  // below every configurable level
    static constexpr uint32_t kPriorityByte = 0xFF;
    static constexpr uint8_t kPriorityBits = 0xF0;  // PRI_n[7:4]: the bits this part implements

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
    void set_priority_grouping(uint32_t prigroup) { regs_.group_mask = group_mask_of(prigroup); }
    int group_priority(int priority) const {
        return priority >= kThreadPriority ? priority
                                           : static_cast<int>(priority & regs_.group_mask);
    }
    bool any_enabled() const { return regs_.enabled != 0; }
    bool anything_to_take() const { return (regs_.pending & regs_.enabled & ~regs_.active) != 0; }
    void activate(int line);          // entry: pending to active
    void deactivate(int line);        // return: a request still standing pends again
    void entry_taken_over(int line);  // a late arrival took its entry: pending again
    int priority(int line) const { return regs_.priority[line] & kPriorityBits; }
    // A system reset: nothing enabled, pending or active, every priority 0; the peripherals,
    // reset with it, hold no request.
    void reset() override {
        regs_ = Registers{};
        level_ = 0;
    }

    // ICSR's view: the interrupt being handled (the active one of the most urgent group, the
    // others it preempted being less urgent) and the one that would be taken next; -1 for none.
    int running() const;
    int most_urgent_pending() const;
    int active_count() const { return __builtin_popcountll(regs_.active); }
    bool any_pending() const { return regs_.pending != 0; }

    bool enabled(int line) const { return (regs_.enabled >> line) & 1; }
    bool pending(int line) const { return (regs_.pending >> line) & 1; }
    // When the line last became pending (0 without a clock): the request's own time, which an
    // interrupt's latency is counted from.
    Time pended_at(int line) const { return pended_at_[line]; }
    bool active(int line) const { return (regs_.active >> line) & 1; }

  private:
    using Mask = uint64_t;
    static constexpr Mask kAll = (Mask{1} << kLines) - 1;
    uint32_t word_of(Mask m, uint32_t index) const {
        return index == 0 ? uint32_t(m) : index == 1 ? uint32_t(m >> 32) : 0;
    }
    Mask mask_of(uint32_t index, uint32_t value) const {
        return (index == 0 ? Mask{value} : index == 1 ? Mask{value} << 32 : 0) & kAll;
    }

    static constexpr uint32_t group_mask_of(uint32_t prigroup) {
        return (kPriorityByte << (prigroup + 1)) & kPriorityByte;  // bits [7:n+1]
    }

    // The registers at their reset values: ISER and ICER, ISPR and ICPR, IABR, IPR, and the
    // grouping that the SCB's AIRCR sets.
    struct Registers {
        Mask enabled = 0, pending = 0, active = 0;
        std::array<uint8_t, kLines> priority{};
        uint32_t group_mask = group_mask_of(0);
    };
    void pend(Mask m);

    Registers regs_;
    Mask level_ = 0;  // the requests as the peripherals hold them
    const Scheduler *clock_;
    std::array<Time, kLines> pended_at_{};
};

class Scb : public Peripheral {
  public:
    const char *name() const override { return "SCB"; }
    uint8_t register_widths(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t vtor() const { return regs_.vtor; }
    uint8_t system_priority(int exception) const { return regs_.shp[exception - 4]; }  // 4 to 15
    // The controller that applies AIRCR's priority grouping.
    void set_nvic(Nvic *nvic) { nvic_ = nvic; }
    // For the core's faults: CCR's traps, SHCSR's enable, and CFSR's and HFSR's flags.
    bool traps_division_by_zero() const { return (regs_.ccr & kDiv0Trp) != 0; }
    bool traps_unaligned() const { return (regs_.ccr & kUnalignTrp) != 0; }
    bool usage_fault_enabled() const { return (regs_.shcsr & kUsgfaultena) != 0; }
    void record_fault(uint32_t cfsr, bool forced) {
        regs_.cfsr |= cfsr;
        if (forced)
            regs_.hfsr |= kHfsrForced;
    }
    static constexpr uint32_t kHfsrForced = 1u << 30;
    // A system reset: every register to its reset value, but MMFAR and BFAR, which the ARMv7-M
    // ARM leaves UNKNOWN at reset (B3.2.17, B3.2.18) and which keep what they held.
    void reset() override {
        const uint32_t mmfar = regs_.mmfar, bfar = regs_.bfar;
        regs_ = Registers{};
        regs_.mmfar = mmfar;
        regs_.bfar = bfar;
    }
    // MMFAR and BFAR at power-on: UNKNOWN, drawn by the chip from its seed.
    void power_on(uint32_t mmfar, uint32_t bfar) {
        regs_.mmfar = mmfar;
        regs_.bfar = bfar;
    }

  private:
    enum Icsr : uint32_t {
        kRettobase = 1u << 11,
        kVectpendingShift = 12,
        kIsrpending = 1u << 22,
        kPendstclr = 1u << 25,
        kPendstset = 1u << 26,
        kPendsvclr = 1u << 27,
        kPendsvset = 1u << 28,
        kNmipendset = 1u << 31,
    };
    enum Aircr : uint32_t {
        kVectkeyShift = 16,
        kVectkey = 0x05FA,      // written in the top half for the write to count
        kVectkeystat = 0xFA05,  // what the top half reads
        kPrigroupShift = 8,
        kPrigroup = 0x7u << kPrigroupShift,  // PRIGROUP[2:0]
    };
    enum Scr : uint32_t { kSleeponexit = 1u << 1, kSleepdeep = 1u << 2, kSevonpend = 1u << 4 };
    enum Ccr : uint32_t {
        kNonbasethrdena = 1u << 0,
        kUsersetmpend = 1u << 1,
        kUnalignTrp = 1u << 3,
        kDiv0Trp = 1u << 4,
        kBfhfnmign = 1u << 8,
        kStkalign = 1u << 9,
    };
    enum Shcsr : uint32_t {
        kMemfaultena = 1u << 16,
        kBusfaultena = 1u << 17,
        kUsgfaultena = 1u << 18,
    };
    static constexpr uint32_t kTbloff = ((1u << 30) - 1) & ~((1u << 7) - 1);  // VTOR TBLOFF[29:7]

    // The registers at their reset values, with the bits software can write.
    struct Registers {
        static constexpr uint32_t kIcsrWritable =
            kPendstclr | kPendstset | kPendsvclr | kPendsvset | kNmipendset;
        static constexpr uint32_t kScrWritable = kSleeponexit | kSleepdeep | kSevonpend;
        static constexpr uint32_t kCcrWritable =
            kNonbasethrdena | kUsersetmpend | kUnalignTrp | kDiv0Trp | kBfhfnmign | kStkalign;
        static constexpr uint32_t kShcsrWritable = kMemfaultena | kBusfaultena | kUsgfaultena;
        uint32_t icsr = 0, vtor = 0, prigroup = 0, scr = 0, ccr = 0, shcsr = 0;
        uint32_t cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0, afsr = 0;
        std::array<uint8_t, 12> shp{};  // SHPR1 to SHPR3, a byte a handler
    };
    Nvic *nvic_ = nullptr;
    Registers regs_;
};

}  // namespace vchip

#endif
