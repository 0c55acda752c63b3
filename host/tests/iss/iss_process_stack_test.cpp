// Thread mode on the process stack, as an RTOS runs its tasks: ARMv7-M's exception entry stacks
// the frame on the stack in use, runs the handler on the main stack with CONTROL.SPSEL clear and
// gives EXC_RETURN 0xFFFFFFFD or 0xFFFFFFF9 by where it came from; the return pops the frame from
// the stack its EXC_RETURN names and puts thread mode back on it.
#include <gtest/gtest.h>

#include <string>

#include "iss/cortex_m3.h"
#include "iss_pieces.h"
#include "vchip/chip.h"

namespace {
using iss::Reg;
using pieces::kCode;
using pieces::kData;
using pieces::program;
using vchip::kUs;

constexpr uint32_t kHandler = 0x08000300;
constexpr uint32_t kMainTop = pieces::kStackTop;  // the vector table's initial SP
constexpr uint32_t kProcessTop = 0x20000300;      // below the main stack's bottom: the image's

// Thread mode: PSP = kProcessTop, CONTROL = r6, then a loop that counts in r5 with r4 set.
//     ldr r0, =0x20000300; msr psp, r0; mov r0, r6; msr control, r0; isb; movs r4, #0x44
// 1:  adds r5, #1; b 1b
const std::vector<uint16_t> kThread{0x4805, 0xF380, 0x8809, 0x4630, 0xF380, 0x8814, 0xF3BF,
                                    0x8F6F, 0x2444, 0x3501, 0xE7FD, 0xBF00, 0x0300, 0x2000};
// The handler writes what it sees to kData: CONTROL, SP, PSP, LR.
//     ldr r0, =0x20000600; mrs r1, control; str r1, [r0]; mov r2, sp; str r2, [r0, #4]
//     mrs r3, psp; str r3, [r0, #8]; mov r1, lr; str r1, [r0, #12]; bx lr
const std::vector<uint16_t> kRecorder{0x4805, 0xF3EF, 0x8114, 0x6001, 0x466A, 0x6042, 0xF3EF,
                                      0x8309, 0x6083, 0x4671, 0x60C1, 0x4770, 0x0600, 0x2000};

struct StackCase {
    const char *name;
    uint32_t control;  // thread mode's CONTROL
    uint32_t exc_return;
    uint32_t handler_psp;  // PSP as the handler sees it: the frame's 32 bytes below when there
    uint32_t handler_sp;   // SP (the main stack) as the handler sees it
};

class IssProcessStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(IssProcessStack, InterruptStacksOnTheStackInUseAndReturnsToIt) {
    const StackCase &c = GetParam();
    vchip::Chip chip;
    iss::CortexM3 core{chip, program({{kCode, kThread}, {kHandler, kRecorder}}, {{5, kHandler}}),
                       iss::PowerOn::cleared()};
    core.set_reg(Reg::R6, c.control);
    const auto request = pieces::request_at(chip, 5, 20 * kUs);
    const iss::RunResult r = core.run_until(50 * kUs);
    ASSERT_TRUE(r.ok()) << r.report;
    ASSERT_EQ(core.statistics().interrupts, 1u);
    EXPECT_EQ(core.read_word(kData), 0u) << "CONTROL.SPSEL is clear in handler mode";
    EXPECT_EQ(core.read_word(kData + 4), c.handler_sp);
    EXPECT_EQ(core.read_word(kData + 8), c.handler_psp);
    EXPECT_EQ(core.read_word(kData + 12), c.exc_return);
    // Back in the loop, on the stack it left, every register as it was.
    EXPECT_EQ(core.active_line(), -1);
    EXPECT_EQ(core.reg(Reg::Control), c.control);
    EXPECT_EQ(core.reg(Reg::Sp), c.control != 0 ? kProcessTop : kMainTop);
    EXPECT_EQ(core.reg(Reg::Msp), kMainTop);
    EXPECT_EQ(core.reg(Reg::Psp), kProcessTop);
    EXPECT_EQ(core.reg(Reg::R4), 0x44u);
    const uint32_t counted = core.reg(Reg::R5);
    ASSERT_TRUE(core.run_until(60 * kUs).ok());
    EXPECT_GT(core.reg(Reg::R5), counted);
    EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, IssProcessStack,
    ::testing::Values(StackCase{"Main", 0, 0xFFFFFFF9, kProcessTop, kMainTop - 32},
                      StackCase{"Process", 2, 0xFFFFFFFD, kProcessTop - 32, kMainTop}),
    [](const auto &info) { return std::string(info.param.name); });

// A handler that starts a task, as an RTOS does: thread mode on the main stack pends line 5 and
// waits; the handler points PSP at a frame made for the task and returns with 0xFFFFFFFD.
//     thread:  ldr r0, =0xE000E200; movs r1, #32; str r1, [r0]; b .
//     handler: ldr r0, =0x20000200; msr psp, r0; mvn lr, #2; bx lr
//     task:    movs r7, #0x77; b .
TEST(IssProcessStack, AHandlerReturningWith0xFFFFFFFDStartsThreadModeOnTheProcessStack) {
    constexpr uint32_t kTask = 0x08000360, kTaskFrame = 0x20000200;
    vchip::Chip chip;
    iss::CortexM3 core{
        chip,
        program({{kCode,
                  {0x4804, 0x2120, 0x6001, 0xE7FE, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00,
                   0xE200, 0xE000}},
                 {kHandler, {0x4802, 0xF380, 0x8809, 0xF06F, 0x0E02, 0x4770, 0x0200, 0x2000}},
                 {kTask, {0x2777, 0xE7FE}}},
                {{5, kHandler}}),
        iss::PowerOn::cleared()};
    const uint32_t frame[8] = {0, 0, 0, 0, 0, 0, kTask, 1u << 24};
    ASSERT_TRUE(core.write_memory(kTaskFrame, frame, sizeof frame));
    chip.bus.write(0xE000E100, 4, 1u << 5);
    const iss::RunResult r = core.run_until(20 * kUs);
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(core.reg(Reg::R7), 0x77u) << "the task ran";
    EXPECT_EQ(core.reg(Reg::Pc) & ~1u, kTask + 2);
    EXPECT_EQ(core.reg(Reg::Control), 2u);
    EXPECT_EQ(core.reg(Reg::Sp), kTaskFrame + 32);
    EXPECT_EQ(core.reg(Reg::Psp), kTaskFrame + 32);
    // The frame the entry stacked on the main stack stays there, unpopped.
    EXPECT_EQ(core.reg(Reg::Msp), kMainTop - 32);
    EXPECT_EQ(core.active_line(), -1);
}

}  // namespace
