// The chip's peripheral bus: each access goes by physical address to the model mapped there,
// through its bus clock gate, and is checked against the register it lands on.
#ifndef VCHIP_BUS_H
#define VCHIP_BUS_H

#include <array>
#include <cstdint>
#include <vector>

#include "vchip/findings.h"
#include "vchip/peripheral.h"
#include "vchip/register.h"
#include "vchip/scheduler.h"

namespace vchip {

// Which RCC enable bit feeds a peripheral's bus clock.
struct ClockGate {
    enum class Bus : uint8_t { Always, Apb1, Apb2, Ahb } bus = Bus::Always;
    uint32_t bit = 0;
};

class ClockGating {
  public:
    virtual ~ClockGating() = default;
    virtual bool clocked(ClockGate gate) const = 0;
    // Held in reset by its APBxRSTR bit, which shares the enable bit's place.
    virtual bool held_in_reset(ClockGate) const { return false; }
    // Moves on whenever either answer may have changed for some gate: what the bus admitted
    // before holds while it stands. 64 bits, so that no run can bring one back.
    uint64_t generation() const { return generation_; }

  protected:
    void gating_changed() { ++generation_; }

  private:
    uint64_t generation_ = 0;
};

// Sees every access that reaches the bus, after it took effect: for tests and traces.
class BusObserver {
  public:
    virtual ~BusObserver() = default;
    virtual void accessed(uint32_t address, unsigned width, uint32_t value, bool is_write) = 0;
};

class Bus {
  public:
    // The same windows as the host's register types lay over host memory.
    static constexpr uint32_t kPeripheralBase = kPeripheralWindowBase;
    static constexpr uint32_t kPeripheralSize = kPeripheralWindowSize;
    static constexpr uint32_t kCoreBase = kCoreWindowBase;
    static constexpr uint32_t kCoreSize = kCoreWindowSize;
    // The debug unit's registers (DBGMCU), outside the system control space; the host build's
    // register types do not reach them, the image's core does.
    static constexpr uint32_t kDebugBase = 0xE0042000;
    static constexpr uint32_t kDebugSize = 0x400;

    Bus(Scheduler &scheduler, Findings &findings) : scheduler_(scheduler), findings_(findings) {}
    void set_clock_gating(const ClockGating *gating) {
        gating_ = gating;
        forget_admitted();
    }
    void set_observer(BusObserver *observer) { observer_ = observer; }

    // `base` and `size` on page boundaries: 1 KB in the peripheral space and the debug unit's,
    // 256 bytes in the core's.
    void map(uint32_t base, uint32_t size, Peripheral &peripheral, ClockGate gate = {});

    // An access of 1, 2 or 4 bytes; any other width is a finding and goes nowhere. A read
    // answers with the register's low bytes only, as many as the access has. A width the silicon
    // refuses is a fault; one it takes that is not the register's declared width, a rule.
    uint32_t read(uint32_t address, unsigned width);
    void write(uint32_t address, unsigned width, uint32_t value);
    Time next_change(uint32_t address) const;
    // Resets, once each, the peripherals behind the gate's bits.
    void reset(ClockGate gate);

    // What is mapped, in address order: one window per call of map().
    struct Window {
        uint32_t base = 0, size = 0;
        const Peripheral *peripheral = nullptr;
    };
    std::vector<Window> windows() const;

  private:
    struct Mapping {
        Peripheral *peripheral = nullptr;
        uint32_t base = 0;
        ClockGate gate;
    };
    static constexpr unsigned kPeripheralPages = kPeripheralSize / 0x400;
    static constexpr unsigned kCorePages = kCoreSize / 0x100;
    static constexpr unsigned kDebugPage = kPeripheralPages + kCorePages;  // the one page there

    const Mapping *find(uint32_t address) const;
    Mapping *slot(uint32_t address);
    // The mapping when the access may go ahead, and the width the model sees it at; records what
    // it finds wrong on the way.
    struct Admitted {
        const Mapping *mapping = nullptr;
        unsigned width = 0;
        bool clean = false;  // admitted with nothing found
        uint8_t declared = 0;
    };
    Admitted admit(uint32_t address, unsigned width, bool is_write, uint32_t value);

    // What admit() said of the registers at the start of each page, by word: the access kinds it
    // admitted with nothing to find, which hold while the mapping stays and the gating's
    // generation is the one noted. Any access with a finding meets admit() every time, which
    // records it; so do those further into a page or off a word.
    struct Admission {
        uint64_t generation = 0;
        uint8_t clean = 0;  // by access_key()
        uint8_t declared = 0;
    };
    static constexpr unsigned kPages = kPeripheralPages + kCorePages + 1;
    static constexpr uint32_t kAdmittedSpan = 0x80;  // every register the firmware uses is there
    static constexpr unsigned kAdmissionsPerPage = kAdmittedSpan / 4;
    // One bit per width and direction; none for a width the bus does not carry.
    static uint8_t access_key(unsigned width, bool is_write) {
        return static_cast<uint8_t>(width_bit(width) << (is_write ? 3 : 0));
    }
    uint64_t gating_generation() const { return gating_ != nullptr ? gating_->generation() : 0; }
    // The page and the admission slot of `address`; false where there is none.
    static bool locate(uint32_t address, unsigned &page, unsigned &slot) {
        uint32_t in_page;
        if (address - kPeripheralBase < kPeripheralSize) {
            page = (address - kPeripheralBase) / 0x400;
            in_page = address % 0x400;
        } else if (address - kCoreBase < kCoreSize) {
            page = kPeripheralPages + (address - kCoreBase) / 0x100;
            in_page = address % 0x100;
        } else if (address - kDebugBase < kDebugSize) {
            page = kDebugPage;
            in_page = address - kDebugBase;
        } else {
            return false;
        }
        slot = page * kAdmissionsPerPage + in_page / 4;
        return in_page < kAdmittedSpan && in_page % 4 == 0;
    }
    // The model and the width it sees the access at, or no model: from the slot when it holds
    // the answer, else from admit().
    struct Route {
        Peripheral *peripheral = nullptr;
        uint32_t offset = 0;
        unsigned width = 0;
    };
    Route route(uint32_t address, unsigned width, bool is_write, uint32_t value) {
        unsigned page, slot;
        if (locate(address, page, slot)) {
            const Admission &a = admissions_[slot];
            if ((a.clean & access_key(width, is_write)) != 0 &&
                a.generation == gating_generation()) {
                const Mapping &m = pages_[page];
                const bool halved = width == 4 && a.declared == kHalf;
                return {m.peripheral, address - m.base, halved ? 2u : width};
            }
        }
        return route_afresh(address, width, is_write, value);
    }
    Route route_afresh(uint32_t address, unsigned width, bool is_write, uint32_t value);
    void forget_admitted() { admissions_.assign(kPages * kAdmissionsPerPage, Admission{}); }

    Scheduler &scheduler_;
    Findings &findings_;
    const ClockGating *gating_ = nullptr;
    BusObserver *observer_ = nullptr;
    std::array<Mapping, kPages> pages_{};
    std::vector<Admission> admissions_ = std::vector<Admission>(kPages * kAdmissionsPerPage);
};

}  // namespace vchip

#endif
