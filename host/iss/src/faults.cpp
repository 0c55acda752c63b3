// The faults the core raises itself, as ARMv7-M has them (Unicorn raises none): an unaligned
// LDM, STM, LDRD, STRD, LDREX or STREX; with CCR.UNALIGN_TRP an unaligned single halfword or word
// access; with CCR.DIV_0_TRP a division by zero; an exception return to a stacked xPSR whose T bit
// is clear. Each sets its bit in CFSR and is taken as a UsageFault where that is enabled and would
// preempt, otherwise as HardFault with HFSR.FORCED. A handler of the image's own runs; one that
// loops for ever ends the run with a report that names the fault. The checks are made by the
// code hooks of the instructions in flash (hook_operand_timed), before they run.
#include <unicorn/unicorn.h>

#include <string>

#include "cycles.h"
#include "format.h"
#include "iss/cortex_m3.h"
#include "thumb.h"

namespace iss {

namespace {
constexpr int kHardFaultLine = 3 - 16, kUsageFaultLine = 6 - 16;

const char *cfsr_name(uint32_t cfsr) {
    switch (cfsr) {
        case 1u << 17:
            return "INVSTATE";
        case 1u << 24:
            return "UNALIGNED";
        case 1u << 25:
            return "DIVBYZERO";
        default:
            return "UFSR";
    }
}
}  // namespace

// From a code hook (the instruction at `pc` has not run: the block's count gives it back) or from
// an exception return (`pc` is where it returned to).
void CortexM3::request_fault(uint32_t cfsr, uint32_t pc, std::string what, bool from_hook) {
    if (pending_fault_.cfsr != 0)
        return;
    pending_fault_ = {cfsr, pc, std::move(what)};
    if (stepping_)
        stepped_ = from_hook ? 0 : stepped_;  // a step stopped before its instruction ran nothing
    else if (from_hook)
        unrun_from(pc);
    stopped_by_us_ = true;
    budget_ = 0;  // an exception return's hook does not stop Unicorn: the next block hook does
    uc_emu_stop(uc_.get());
}

void CortexM3::take_fault() {
    const PendingFault f = pending_fault_;
    pending_fault_ = PendingFault{};
    set_reg(Reg::Pc, f.pc);
    if (return_deferred_) {  // the return it followed did not tail-chain
        return_deferred_ = false;
        charge(kReturnCycles);
    }
    const int current = active_.empty() ? vchip::Nvic::kThreadPriority : active_.back().priority;
    const bool usage =
        chip_.scb.usage_fault_enabled() && chip_.nvic.group_priority(priority_of(kUsageFaultLine)) <
                                               chip_.nvic.group_priority(current);
    std::string what =
        std::string("UsageFault ") + cfsr_name(f.cfsr) + " (CFSR " + hex(f.cfsr) + "): " + f.what;
    if (!usage && current < 0) {
        raise_fault(FaultKind::UsageFault, what + ", in HardFault's handler: a lockup");
        return;
    }
    chip_.scb.record_fault(f.cfsr, !usage);
    if (!usage) {
        what += chip_.scb.usage_fault_enabled()
                    ? ", escalated to HardFault (HFSR FORCED): UsageFault cannot preempt"
                    : ", escalated to HardFault (HFSR FORCED): UsageFault is not enabled";
    }
    const int line = usage ? kUsageFaultLine : kHardFaultLine;
    uint32_t table = chip_.scb.vtor();
    if (table < kFlashSize)
        table += kFlashBase;
    const uint32_t handler = read_word(table + 4 * static_cast<uint32_t>(16 + line)) & ~1u;
    uint16_t first = 0;
    read_memory(handler, &first, 2);
    if (first == kBranchToSelf) {
        const std::string name = image_.symbol_at(handler);
        raise_fault(FaultKind::UsageFault,
                    what + "; " + (name.empty() ? hex(handler) : name) + " never returns");
        return;
    }
    enter(line);
}

// Whether the access of the instruction at `address` (about to run) is misaligned as ARMv7-M
// faults it; if so the fault is asked for.
bool CortexM3::alignment_faults(uint32_t address, const uint8_t *code) {
    CheckedAccess a;
    if (!checked_access(code, 4, checks_singles_, a))
        return false;
    uint32_t at = reg(static_cast<Reg>(a.base)) + static_cast<uint32_t>(a.offset);
    if (a.index != 0xFF)
        at += reg(static_cast<Reg>(a.index)) << a.shift;
    if ((at & (a.bytes - 1u)) == 0)
        return false;
    request_fault(
        1u << 24, address,
        std::string(a.multiple ? "a multiple or exclusive access" : "an access") + " of " +
            std::to_string(a.bytes) + "-byte units at " + hex(at) +
            (a.multiple ? ", which ARMv7-M never allows unaligned" : ", with CCR.UNALIGN_TRP set"));
    return true;
}

void CortexM3::update_alignment_hooks() {
    rehook_ = false;
    checks_singles_ = chip_.scb.traps_unaligned();
    hook_operand_timed(kFlashBase, kFlashBase + kFlashSize);
}

}  // namespace iss
