// Faults end a run on the instruction-set simulator with their kind and a report that shows
// where the program was and what it last did on the bus.
#include <gtest/gtest.h>

#include <string>

#include "iss/cortex_m3.h"
#include "iss_tiny_program.h"
#include "vchip/chip.h"

namespace {
using vchip::kMs;

struct FaultCase {
    const char *name;
    uint32_t entry;
    int line;  // an interrupt requested after 10 us, or -1
    iss::FaultKind kind;
    const char *shown;  // text the report must hold
    uint32_t pc;        // where the report places the program; 0 to leave it unchecked
};

class IssFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(IssFaults, EndTheRunWithTheirKindAndAReport) {
    const FaultCase &c = GetParam();
    vchip::Chip chip;
    const iss::Image image = tiny::image(c.entry, {{5, tiny::kClobber}});
    iss::CortexM3 core{chip, image};
    vchip::Event request{chip.scheduler, [&] { chip.nvic.set_level(c.line, true); }};
    if (c.line >= 0) {
        chip.bus.write(0xE000E100, 4, 1u << c.line);
        request.schedule_at(10 * vchip::kUs);
    }
    const iss::RunResult result = core.run_until(1 * kMs);
    ASSERT_EQ(result.reason, iss::StopReason::Fault);
    EXPECT_EQ(result.fault, c.kind) << result.report;
    EXPECT_NE(result.report.find(iss::to_string(c.kind)), std::string::npos) << result.report;
    EXPECT_NE(result.report.find(c.shown), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("r12"), std::string::npos) << result.report;
    // Its last bus access was the read of RCC CR just before.
    EXPECT_NE(result.report.find("read  32  0x40021000"), std::string::npos) << result.report;
    if (c.pc != 0) {
        EXPECT_EQ(result.pc, c.pc) << result.report;
    }
    EXPECT_LT(core.now(), 1 * kMs);  // it stopped there, not at the end of the run

    // The run is over: running again reports the same fault and runs nothing more.
    const uint64_t instructions = core.statistics().instructions;
    const iss::RunResult again = core.run_until(2 * kMs);
    EXPECT_EQ(again.reason, iss::StopReason::Fault);
    EXPECT_EQ(again.report, result.report);
    EXPECT_EQ(core.statistics().instructions, instructions);
}

using K = iss::FaultKind;
INSTANTIATE_TEST_SUITE_P(
    Kinds, IssFaults,
    ::testing::Values(FaultCase{"Udf", tiny::kUndefined, -1, K::UndefinedInstruction, "0xDE00",
                                tiny::kUndefined + 4},
                      FaultCase{"DspOfAnotherCore", tiny::kDsp, -1, K::UndefinedInstruction,
                                "0xFA90 0xF000", tiny::kDsp + 4},
                      FaultCase{"ReadOfNothing", tiny::kUnmappedRead, -1, K::UnmappedAccess,
                                "read of 4 byte(s) at 0x60000000", 0},
                      FaultCase{"WriteOfNothing", tiny::kUnmappedWrite, -1, K::UnmappedAccess,
                                "write of 4 byte(s) at 0x60000000", 0},
                      FaultCase{"BxToAnEvenAddress", tiny::kEvenBranch, -1, K::NonThumbBranch,
                                "Thumb", tiny::kEvenTarget},
                      FaultCase{"PushesPastTheStack", tiny::kOverflow, -1, K::StackOverflow,
                                "the stack ends at 0x20000400", 0},
                      FaultCase{"FrameBelowTheStack", tiny::kStackLow, 5, K::StackOverflow,
                                "interrupt line 5 would stack its frame at 0x200003F0", 0},
                      FaultCase{"CallToHardFault", tiny::kHardFaultCall, -1, K::DefaultHandler,
                                "HardFault_Handler", tiny::kHardFault},
                      FaultCase{"InterruptWithoutHandler", tiny::kReadAndWait, 3, K::DefaultHandler,
                                "interrupt line 3 entered Default_Handler", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
