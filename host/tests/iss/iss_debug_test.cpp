// What a debugger drives on the instruction-set simulator: breakpoints in the middle of a block,
// single steps, and stop requests, with the instruction count kept exact.
#include <gtest/gtest.h>

#include "iss/cortex_m3.h"
#include "iss_tiny_program.h"
#include "vchip/chip.h"

namespace {
using iss::Reg;
using iss::StopReason;

constexpr uint32_t kAddsR2 =
    tiny::kChecker + 8;               // "adds r2, r0, #2", inside the loop's first block
constexpr uint64_t kLoopLength = 25;  // instructions per round of the checking loop
// Its cycles: 23 of one cycle (data processing, the five bne not taken) and the two taken
// branches, "b 2f" and "b 1b", at 1 + P = 3 each (Cortex-M3 TRM; P = 2 to a 16-bit target).
constexpr uint64_t kLoopCycles = 23 + 2 * 3;

TEST(IssDebug, BreakpointStopsBeforeItsInstructionAndStepsAndRunsOnFromThere) {
    vchip::Chip chip;
    iss::CortexM3 core{chip, tiny::image(tiny::kChecker), iss::PowerOn::cleared()};
    core.set_breakpoint(kAddsR2);

    iss::RunResult r = core.run_until(vchip::kMs);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.report;
    EXPECT_EQ(r.pc, kAddsR2);
    EXPECT_EQ(core.reg(Reg::R0), 1u);
    EXPECT_EQ(core.reg(Reg::R2), 0u);  // not run yet
    EXPECT_EQ(core.statistics().instructions, 4u);
    EXPECT_EQ(core.statistics().cycles, 4u);

    r = core.step_instruction();
    ASSERT_EQ(r.reason, StopReason::Stepped) << r.report;
    EXPECT_EQ(r.pc, kAddsR2 + 2);
    EXPECT_EQ(core.reg(Reg::R2), 3u);
    EXPECT_EQ(core.statistics().instructions, 5u);
    EXPECT_EQ(core.statistics().cycles, 5u);

    // Continuing from a breakpoint runs its instruction and stops there on the next round.
    core.set_reg(Reg::Pc, kAddsR2);
    core.set_reg(Reg::R2, 0);
    r = core.run_until(vchip::kMs);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.report;
    EXPECT_EQ(core.reg(Reg::R0), 2u);
    EXPECT_EQ(core.statistics().instructions, 5u + kLoopLength);
    EXPECT_EQ(core.statistics().cycles, 5u + kLoopCycles);
    EXPECT_EQ(core.now(), vchip::cycles_to_time(5 + kLoopCycles, 8000000));

    core.clear_breakpoint(kAddsR2);
    core.request_stop();
    EXPECT_EQ(core.run_until(vchip::kMs).reason, StopReason::StopRequested);
    r = core.run_until(vchip::kMs);
    EXPECT_EQ(r.reason, StopReason::ReachedTime) << r.report;
    EXPECT_GE(core.now(), vchip::kMs);

    // Set where the code has long been translated: it still stops there.
    core.set_breakpoint(kAddsR2);
    r = core.run_until(2 * vchip::kMs);
    EXPECT_EQ(r.reason, StopReason::Breakpoint) << r.report;
    EXPECT_EQ(r.pc, kAddsR2);
    EXPECT_EQ(core.read_word(0x20000000), 0u);
}

}  // namespace
