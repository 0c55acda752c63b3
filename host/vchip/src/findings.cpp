/*
 * Collects what the chip models report and turns it into text. Each finding belongs to one of two
 * classes, and record() limits storage per class: the earliest are stored, later ones only
 * counted. The reports walk the one shared list in the order of recording and end with the number
 * left out, which tells a cut list from a whole one.
 */
#include "vchip/findings.h"

#include <cstdio>
#include <string>

namespace vchip {

// A kind is a fault unless named here, so a newly added one draws on the Fault quota.
FindingClass class_of(FindingKind kind) {
    return kind == FindingKind::DeclaredWidth ? FindingClass::Rule : FindingClass::Fault;
}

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
        case FindingKind::ModeFault:
            return "SPI mode fault";
        case FindingKind::WrittenWhileActive:
            return "setting changed while in use";
        case FindingKind::FlashWrite:
            return "flash written outside its programming sequence";
        case FindingKind::DeclaredWidth:
            return "not the register's declared width";
    }
    // Reached only by a value with no case above, so a new kind prints as this until it gets its
    // own text.
    return "?";
}

const char *to_string(FindingClass c) {
    return c == FindingClass::Fault ? "faults" : "rules";
}

void Findings::record(FindingKind kind, Time time, uint32_t address, unsigned width,
                      std::string detail) {
    const size_t c = index(class_of(kind));
    // The quota is per class, so a flood of Rule findings cannot crowd out a later Fault.
    if (kept_[c] >= kKept) {
        ++not_kept_[c];
        return;
    }
    ++kept_[c];
    list_.push_back({kind, time, address, width, std::move(detail)});
}

void Findings::record_not_modelled(const UnmodelledBit &b, Time time, const char *peripheral,
                                   uint32_t base, unsigned width) {
    record(FindingKind::NotModelled, time, base + b.offset, width,
           std::string(peripheral) + " " + b.name + " set: not modelled, it does nothing here");
}

void Findings::append(std::string &out, const Finding &f) {
    // Holds just the prefix; the detail is appended separately, so this size does not cut it.
    // Width is in bytes: 2 prints as 16-bit.
    char line[160];
    std::snprintf(line, sizeof line, "%.9f s: %s at 0x%08X (%u-bit): ", to_seconds(f.time),
                  to_string(f.kind), f.address, f.width * 8);
    out += line;
    out += f.detail;
    out += '\n';
}

std::string Findings::report() const {
    std::string out;
    for (const Finding &f : list_)
        append(out, f);
    if (not_kept() > 0)
        out += "and " + std::to_string(not_kept()) + " more after these\n";
    return out;
}

std::string Findings::report(FindingClass c) const {
    std::string out;
    for (const Finding &f : list_) {
        if (class_of(f.kind) == c)
            append(out, f);
    }
    // Counts this class alone: dropped Rule findings add no closing line to a Fault report.
    if (not_kept(c) > 0)
        out += "and " + std::to_string(not_kept(c)) + " more after these\n";
    return out;
}

}  // namespace vchip
