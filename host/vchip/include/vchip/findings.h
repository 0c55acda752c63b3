// What the virtual chip noticed the firmware doing that a real chip would punish or ignore.
#ifndef VCHIP_FINDINGS_H
#define VCHIP_FINDINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "vchip/time.h"

namespace vchip {

enum class FindingKind {
    WrongWidth,           // access of another width than the register's
    UnclockedWrite,       // write to a peripheral whose bus clock is off: ignored
    UnclockedRead,        // read of a peripheral whose bus clock is off: reads 0
    NoRegister,           // access where no register is
    ClockOutOfRange,      // a peripheral clock beyond its rating (ADC above 14 MHz, flash too fast)
    UnexpectedInterrupt,  // an interrupt taken into a handler that never returns
    NotModelled,          // the firmware turned on something the virtual chip leaves out
    PinNotConnected,      // a peripheral signal through a pin not configured to carry it
    StartWhileCalibrating,  // an ADC conversion started (ADON, SWSTART) before CAL cleared
};

const char *to_string(FindingKind kind);

struct Finding {
    FindingKind kind;
    Time time;
    uint32_t address;
    unsigned width;
    std::string detail;
};

class Findings {
  public:
    // A firmware that errs on every pass would fill memory over a long run: the first findings
    // are kept, the later ones only counted.
    static constexpr size_t kKept = 100;

    void record(FindingKind kind, Time time, uint32_t address, unsigned width, std::string detail);
    const std::vector<Finding> &all() const { return list_; }
    bool empty() const { return list_.empty(); }
    uint64_t not_kept() const { return not_kept_; }
    std::string report() const;  // one line per finding, for test failure messages

  private:
    std::vector<Finding> list_;
    uint64_t not_kept_ = 0;
};

}  // namespace vchip

#endif
