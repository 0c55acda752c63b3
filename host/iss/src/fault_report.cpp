// The report that ends a run on a fault: what happened, where, the registers and the last
// accesses to the chip, which usually tell what the firmware was waiting for.
#include <cstdio>

#include "format.h"
#include "iss/cortex_m3.h"

namespace iss {

// Only records the fault: it does not stop the emulation or unwind the caller. Callers therefore
// return straight after it or test fault_, and on_interrupt calls uc_emu_stop itself.
void CortexM3::raise_fault(FaultKind kind, const std::string &what) {
    if (fault_)
        return;  // the first fault is the one that tells
    RunResult result;
    result.reason = StopReason::Fault;
    result.fault = kind;
    result.pc = reg(Reg::Pc) & ~1u;
    result.report = describe_fault(kind, what);
    fault_ = result;
}

// Reads the live registers, so it has to run before anything changes them. When enter refuses a
// frame, nothing has been written yet and the PC shown is still the interrupted code's.
std::string CortexM3::describe_fault(FaultKind kind, const std::string &what) const {
    char line[160];
    std::string text = std::string("fault: ") + to_string(kind) + ": " + what + "\n";
    const uint32_t pc = reg(Reg::Pc) & ~1u;
    const std::string where = image_.symbol_at(pc);
    // The temporary strings behind these c_str() pointers last until the full call ends, so they
    // must stay inside it.
    std::snprintf(line, sizeof line, "  pc %s%s%s, %s, at %.6f ms after %llu instructions\n",
                  hex(pc).c_str(), where.empty() ? "" : " in ", where.c_str(),
                  active_.empty()
                      ? "thread mode"
                      : ("handler of line " + std::to_string(active_.back().line)).c_str(),
                  vchip::to_seconds(now()) * 1e3, static_cast<unsigned long long>(instructions_));
    text += line;
    static const char *const kNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                         "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    // Four rows of four; the cast needs Reg to number R0 to Pc as 0 to 15, in the order of kNames.
    for (int r = 0; r < 16; r += 4) {
        text += " ";
        for (int k = r; k < r + 4; ++k) {
            std::snprintf(line, sizeof line, " %-3s %s", kNames[k],
                          hex(reg(static_cast<Reg>(k))).c_str());
            text += line;
        }
        text += "\n";
    }
    std::snprintf(line, sizeof line, "  xpsr %s  primask %u  basepri 0x%02X\n",
                  hex(reg(Reg::Xpsr)).c_str(), reg(Reg::Primask) & 1, reg(Reg::Basepri) & 0xFF);
    text += line;
    // recent_count_ is a running total and recent_ a ring: with 16 slots and 20 accesses, i goes
    // from 4 to 19, reading slots 4 to 15, then 0 to 3.
    const size_t kept = std::min(recent_count_, recent_.size());
    text += kept == 0 ? "  no bus access yet\n" : "  last bus accesses, oldest first:\n";
    for (size_t i = recent_count_ - kept; i < recent_count_; ++i) {
        const BusAccess &a = recent_[i % recent_.size()];
        // The width is in bytes: 2 prints as 16 bits and a four-digit value.
        std::snprintf(line, sizeof line, "    %12.6f ms  %-5s %u  %s  %s\n",
                      vchip::to_seconds(a.time) * 1e3, a.write ? "write" : "read", a.width * 8,
                      hex(a.address).c_str(), hex(a.value, a.width * 2).c_str());
        text += line;
    }
    return text;
}

}  // namespace iss
