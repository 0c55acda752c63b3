#include "vchip/findings.h"

#include <cstdio>
#include <string>

namespace vchip {

const char *to_string(FindingKind kind) {
    switch (kind) {
        case FindingKind::WrongWidth:
            return "wrong access width";
        case FindingKind::UnclockedWrite:
            return "write to an unclocked peripheral";
        case FindingKind::UnclockedRead:
            return "read of an unclocked peripheral";
        case FindingKind::NoRegister:
            return "access where no register is";
        case FindingKind::ClockOutOfRange:
            return "clock out of range";
        case FindingKind::UnexpectedInterrupt:
            return "unexpected interrupt";
        case FindingKind::NotModelled:
            return "feature not modelled";
        case FindingKind::PinNotConnected:
            return "signal cut off by its pin's configuration";
        case FindingKind::StartWhileCalibrating:
            return "conversion started during calibration";
    }
    return "?";
}

void Findings::record(FindingKind kind, Time time, uint32_t address, unsigned width,
                      std::string detail) {
    if (list_.size() >= kKept) {
        ++not_kept_;
        return;
    }
    list_.push_back({kind, time, address, width, std::move(detail)});
}

std::string Findings::report() const {
    std::string out;
    for (const Finding &f : list_) {
        char line[160];
        std::snprintf(line, sizeof line, "%.9f s: %s at 0x%08X (%u-bit): ", to_seconds(f.time),
                      to_string(f.kind), f.address, f.width * 8);
        out += line;
        out += f.detail;
        out += '\n';
    }
    if (not_kept_ > 0)
        out += "and " + std::to_string(not_kept_) + " more after these\n";
    return out;
}

}  // namespace vchip
