// What the virtual chip noticed the firmware doing, of two kinds: faults, which a real chip would
// punish or ignore, and rules, which only this project's firmware holds itself to.
#ifndef VCHIP_FINDINGS_H
#define VCHIP_FINDINGS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vchip/time.h"

namespace vchip {

enum class FindingKind {
    // Faults.
    WrongWidth,           // an access width the register does not take on the silicon
    UnclockedWrite,       // write to a peripheral whose bus clock is off: ignored
    UnclockedRead,        // read of a peripheral whose bus clock is off: reads 0
    NoRegister,           // access where no register is
    ClockOutOfRange,      // a peripheral clock beyond its rating (ADC above 14 MHz, flash too fast)
    UnexpectedInterrupt,  // an interrupt taken into a handler that never returns
    NotModelled,          // the firmware turned on something the virtual chip leaves out
    PinNotConnected,      // a peripheral signal through a pin not configured to carry it
    StartWhileCalibrating,  // an ADC conversion started (ADON, SWSTART) before CAL cleared
    ModeFault,              // an SPI master saw NSS low: it dropped to slave and disabled itself
    WrittenWhileActive,     // a setting the manual lets change only while its peripheral is idle
    FlashWrite,             // flash written outside the FPEC's programming sequence
    // Rules.
    DeclaredWidth,  // the silicon takes the access, but not at the register's declared width
};

enum class FindingClass { Fault, Rule };
FindingClass class_of(FindingKind kind);

const char *to_string(FindingKind kind);
const char *to_string(FindingClass kind);

struct Finding {
    FindingKind kind;
    Time time;
    uint32_t address;
    unsigned width;
    std::string detail;
};

// A control bit for a mode a model leaves out: setting it is reported, so that a program waiting
// on it is not thought to meet a silicon that never answers.
struct UnmodelledBit {
    uint32_t offset, bit;
    const char *name;
};

class Findings {
  public:
    // A firmware that errs on every pass would fill memory over a long run: the first findings
    // of each class are kept, the later ones only counted, so that a storm of one class never
    // hides the other.
    static constexpr size_t kKept = 100;

    void record(FindingKind kind, Time time, uint32_t address, unsigned width, std::string detail);
    // Both classes, in the order they happened.
    const std::vector<Finding> &all() const { return list_; }
    bool empty() const { return list_.empty(); }
    bool empty(FindingClass c) const { return kept_[index(c)] == 0; }
    uint64_t not_kept() const { return not_kept_[0] + not_kept_[1]; }
    uint64_t not_kept(FindingClass c) const { return not_kept_[index(c)]; }
    // Every finding of the class, kept or only counted.
    uint64_t count(FindingClass c) const { return kept_[index(c)] + not_kept_[index(c)]; }
    // One line per finding, for test failure messages and the run's summary.
    std::string report() const;
    std::string report(FindingClass c) const;

    // A NotModelled finding for each bit of `table` at `offset` that `rising` turns on, named
    // after `peripheral`, whose registers start at `base`.
    template <size_t N>
    void record_not_modelled(const UnmodelledBit (&table)[N], Time time, const char *peripheral,
                             uint32_t base, unsigned width, uint32_t offset, uint32_t rising) {
        for (const UnmodelledBit &b : table) {
            if (b.offset == offset && (rising & b.bit) != 0)
                record_not_modelled(b, time, peripheral, base, width);
        }
    }

  private:
    static size_t index(FindingClass c) { return c == FindingClass::Fault ? 0 : 1; }
    static void append(std::string &out, const Finding &f);
    void record_not_modelled(const UnmodelledBit &b, Time time, const char *peripheral,
                             uint32_t base, unsigned width);

    std::vector<Finding> list_;
    std::array<size_t, 2> kept_{};
    std::array<uint64_t, 2> not_kept_{};
};

}  // namespace vchip

#endif
