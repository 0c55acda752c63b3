// Interrupt latency on the instruction-set simulator: a request is taken on the instruction
// boundary after it arrives, wherever Unicorn's translated block happens to end. The entry's 12
// cycles (Cortex-M3 TRM, exception model) then come on top, with the flash's wait states for the
// vector and the handler's first line.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "iss/cortex_m3.h"
#include "iss_pieces.h"
#include "vchip/chip.h"

namespace {
using pieces::kBranchToSelf;
using pieces::kCode;
using pieces::program;
using vchip::Time;

constexpr uint32_t kHandler = 0x08000300;
constexpr Time kCycle = vchip::kS / 8000000;  // after reset the core runs at 8 MHz

// "b" from `from` back to kCode.
uint16_t branch_back(uint32_t from) {
    const int32_t offset = static_cast<int32_t>(kCode) - static_cast<int32_t>(from + 4);
    return static_cast<uint16_t>(0xE000 | ((offset >> 1) & 0x7FF));
}

struct StraightRunCase {
    const char *name;
    uint32_t acr;        // FLASH_ACR
    uint64_t fewest;     // cycles from the update to the handler's first instruction
    uint64_t allowance;  // what the loop's branch and the flash may add to that
};

class IssLatency : public ::testing::TestWithParam<StraightRunCase> {};

// A loop of 200 "adds r0, #1" and a branch back, one block of Unicorn's; TIM2's one update
// comes at each of the loop's 203 cycle offsets in turn. The handler clears UIF:
//     movs r2, #0; ldr r1, =0x40000010; str r2, [r1]; bx lr
TEST_P(IssLatency, ATimerUpdateAnywhereInAStraightRunIsTakenAtTheNextBoundary) {
    const StraightRunCase &c = GetParam();
    constexpr unsigned kAdds = 200, kPeriod = kAdds + 3;  // the branch: 1 + P
    std::vector<uint16_t> loop(kAdds, 0x3001);
    loop.push_back(branch_back(kCode + 2 * kAdds));
    const iss::Image image =
        program({{kCode, loop}, {kHandler, {0x2200, 0x4901, 0x600A, 0x4770, 0x0010, 0x4000}}},
                {{28, kHandler}});
    uint64_t lowest = UINT64_MAX, highest = 0;
    for (unsigned offset = 0; offset < kPeriod; ++offset) {
        SCOPED_TRACE(testing::Message() << "update at loop offset " << offset);
        vchip::Chip chip;
        iss::CortexM3 core{chip, image, iss::PowerOn::cleared()};
        chip.bus.write(pieces::kFlashAcr, 4, c.acr);
        chip.bus.write(0xE000E100, 4, 1u << 28);  // TIM2's line
        chip.bus.write(0x4002101C, 4, 1);         // RCC APB1ENR: TIM2EN
        const uint32_t arr = 2 * kPeriod + offset;
        chip.bus.write(0x4000002C, 4, arr);
        chip.bus.write(0x4000000C, 4, 1);      // DIER: UIE
        chip.bus.write(0x40000000, 4, 1 | 8);  // CR1: CEN, OPM: one update, at ARR + 1
        std::optional<Time> entered;
        core.observe_entry(kHandler, [&](uint64_t, Time t) {
            if (!entered)
                entered = t;
        });
        const iss::RunResult r = core.run_until(vchip::kMs);
        ASSERT_TRUE(r.ok()) << r.report;
        ASSERT_TRUE(entered.has_value());
        const Time update = (arr + 1) * kCycle;
        ASSERT_GE(*entered, update);
        const uint64_t latency = (*entered - update) / kCycle;
        lowest = std::min(lowest, latency);
        highest = std::max(highest, latency);
        EXPECT_EQ(core.statistics().interrupts, 1u);
    }
    EXPECT_EQ(lowest, c.fewest);
    EXPECT_LE(highest - lowest, c.allowance);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, IssLatency,
    ::testing::Values(
        // During an add: the entry at once. During the branch: its last two cycles first.
        StraightRunCase{"NoWaitStates", 0x30, 12, 2},
        // LATENCY 2: the vector's read waits 2 (the handler's first line is fetched as it
        // starts, after the time seen here); the branch back waits for its target's line.
        StraightRunCase{"TwoWaitStates", 0x12, 12 + 2, 2 + 2}),
    [](const auto &info) { return std::string(info.param.name); });

struct LongInstructionCase {
    const char *name;
    std::vector<uint16_t> instruction;
    unsigned cycles;
    std::vector<uint32_t> regs;  // r0, r1, ... before the run
};

class IssLatencyInside : public ::testing::TestWithParam<LongInstructionCase> {};

// Twenty nops, the instruction, twenty nops, "b .": a request at each cycle of the instruction
// waits for it to finish; one at its first cycle comes before it starts.
TEST_P(IssLatencyInside, ARequestDuringAMultiCycleInstructionWaitsForItsEnd) {
    const LongInstructionCase &c = GetParam();
    constexpr unsigned kBefore = 20;
    std::vector<uint16_t> code(kBefore, 0xBF00);
    code.insert(code.end(), c.instruction.begin(), c.instruction.end());
    code.resize(code.size() + 20, 0xBF00);
    code.push_back(kBranchToSelf);
    const iss::Image image = program({{kCode, code}, {kHandler, {0x4770}}}, {{5, kHandler}});
    for (unsigned at = 0; at <= c.cycles; ++at) {
        SCOPED_TRACE(testing::Message() << "request " << at << " cycles into it");
        vchip::Chip chip;
        iss::CortexM3 core{chip, image, iss::PowerOn::cleared()};
        for (size_t r = 0; r < c.regs.size(); ++r)
            core.set_reg(static_cast<iss::Reg>(r), c.regs[r]);
        const auto request = pieces::request_at(chip, 5, (kBefore + at) * kCycle);
        std::optional<Time> entered;
        core.observe_entry(kHandler, [&](uint64_t, Time t) {
            if (!entered)
                entered = t;
        });
        const iss::RunResult r = core.run_until(20 * vchip::kUs);
        ASSERT_TRUE(r.ok()) << r.report;
        ASSERT_TRUE(entered.has_value());
        const unsigned boundary = kBefore + (at == 0 ? 0 : c.cycles);
        EXPECT_EQ(*entered, (boundary + 12) * kCycle);
    }
}

INSTANTIATE_TEST_SUITE_P(Instructions, IssLatencyInside,
                         ::testing::Values(
                             // ldmia r0!, {r1-r7} from SRAM: 1 + 7.
                             LongInstructionCase{"LoadMultiple", {0xC8FE}, 8, {pieces::kData}},
                             // udiv r3, r1, r2 with a 32-bit quotient: 12.
                             LongInstructionCase{
                                 "Divide", {0xFBB1, 0xF3F2}, 12, {0, 0xFFFFFFFF, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct SoftwarePendCase {
    const char *name;
    std::vector<uint16_t> code;
};

class IssSoftwarePend : public ::testing::TestWithParam<SoftwarePendCase> {};

// A store to ISPR pends line 5, whose handler copies r5 into r6 ("mov r6, r5; bx lr"); the
// instruction after the pend sets r5. The handler must run before it.
TEST_P(IssSoftwarePend, IsTakenRightAfterTheStoreThatPendsIt) {
    const SoftwarePendCase &c = GetParam();
    vchip::Chip chip;
    iss::CortexM3 core{chip,
                       program({{kCode, c.code}, {kHandler, {0x462E, 0x4770}}}, {{5, kHandler}}),
                       iss::PowerOn::cleared()};
    chip.bus.write(0xE000E100, 4, 1u << 5);
    core.set_reg(iss::Reg::R6, 0xFFFFFFFF);
    const iss::RunResult r = core.run_until(10 * vchip::kUs);
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(core.statistics().interrupts, 1u);
    EXPECT_EQ(core.reg(iss::Reg::R6), 0u) << "the handler ran after the next instruction";
    EXPECT_EQ(core.reg(iss::Reg::R5), 1u);
}

// ldr r0, =0xE000E200; movs r1, #32; str r1, [r0]; ...; movs r5, #1; b .; the literal at +20.
INSTANTIATE_TEST_SUITE_P(Barriers, IssSoftwarePend,
                         ::testing::Values(
                             // dsb; isb between: as Arm promises, at once.
                             SoftwarePendCase{"DsbIsb",
                                              {0x4804, 0x2120, 0x6001, 0xF3BF, 0x8F4F, 0xF3BF,
                                               0x8F6F, 0x2501, 0xE7FE, 0xBF00, 0xE200, 0xE000}},
                             // No barrier: the core takes it at the next boundary all the same.
                             SoftwarePendCase{"NoBarrier",
                                              {0x4804, 0x2120, 0x6001, 0x2501, 0xE7FE, 0xBF00,
                                               0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xE200, 0xE000}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
