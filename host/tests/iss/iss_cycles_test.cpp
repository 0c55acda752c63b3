// The core's time in cycles against the Cortex-M3 TRM's instruction timings, on hand-assembled
// Thumb sequences (arm-none-eabi-as -mcpu=cortex-m3, the source beside each), with the flash's
// wait states and the exception model; and polls that skip ahead only at a fixed point.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "iss/cortex_m3.h"
#include "iss_pieces.h"
#include "vchip/chip.h"

namespace {
using iss::Reg;
using iss::StopReason;

using pieces::kBranchToSelf;
using pieces::kCode;
using pieces::kData;
using pieces::kFlashAcr;
using pieces::program;
constexpr uint32_t kEndMark = 0xEEEEEEEE;  // in a case's memory: the end's address, Thumb bit set

struct CycleCase {
    const char *name;
    std::vector<uint16_t> code;         // at kCode; a "b ." is added after it
    uint64_t cycles;                    // from the manual's figures, as the sum beside each
    std::vector<uint32_t> regs = {};    // r0, r1, ... before the run
    std::vector<uint32_t> memory = {};  // words from kData, where SP points too
    int end = -1;                       // the half-word the run stops at; -1: the "b ." added
    uint32_t acr = 0x30;                // FLASH_ACR: LATENCY 0, prefetch on (the reset value)
};

class IssCycles : public ::testing::TestWithParam<CycleCase> {};

// From reset to the end, stopped there by a breakpoint: the instructions before it are counted,
// the one at it is not.
TEST_P(IssCycles, MatchTheManualsCounts) {
    const CycleCase &c = GetParam();
    std::vector<uint16_t> code = c.code;
    const uint32_t end = kCode + 2 * (c.end < 0 ? code.size() : static_cast<size_t>(c.end));
    code.push_back(kBranchToSelf);
    code.resize(16 + code.size(), 0xBF00);  // room for literals read past the end
    vchip::Chip chip;
    iss::CortexM3 core{chip, program({{kCode, code}}), iss::PowerOn::cleared()};
    chip.bus.write(kFlashAcr, 4, c.acr);
    for (size_t r = 0; r < c.regs.size(); ++r)
        core.set_reg(static_cast<Reg>(r), c.regs[r]);
    core.set_reg(Reg::Sp, kData);
    for (size_t i = 0; i < c.memory.size(); ++i) {
        const uint32_t w = c.memory[i] == kEndMark ? end | 1 : c.memory[i];
        ASSERT_TRUE(core.write_memory(kData + 4 * static_cast<uint32_t>(i), &w, 4));
    }
    core.set_breakpoint(end);
    const iss::RunResult r = core.run_until(vchip::kMs);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.report;
    EXPECT_EQ(r.pc, end);
    EXPECT_EQ(core.statistics().cycles, c.cycles);
    EXPECT_EQ(core.now(), vchip::cycles_to_time(c.cycles, 8000000)) << "8 MHz after reset";
}

// Sixteen "adds r0, #1", four 64-bit lines from a line's start.
const std::vector<uint16_t> kSixteenAdds(16, 0x3001);
// "b 1f", fifteen nops, "1: nop": a branch four lines on.
std::vector<uint16_t> far_branch() {
    std::vector<uint16_t> v{0xE00E};
    v.resize(16, 0xBF00);
    v.push_back(0xBF00);
    return v;
}

// P is 2 for a 16-bit target or an aligned 32-bit one, 3 for an unaligned 32-bit target.
INSTANTIATE_TEST_SUITE_P(
    Instructions, IssCycles,
    ::testing::Values(
        // adds r0,#1; adds r1,r0,#1; add.w r2,r0,#4; lsls r3,r0,#2; mov r4,r5
        CycleCase{"DataProcessing", {0x3001, 0x1C41, 0xF100, 0x0204, 0x0083, 0x462C}, 5},
        // ldr r1,[r0]; ldr r2,[r0,#4]; ldr r3,[r0,#8]: 2 + 1 + 1
        CycleCase{"BackToBackLoads", {0x6801, 0x6842, 0x6883}, 4, {kData}},
        // ldr r1,[r0]; ldr r2,[r1]: the second's address waits on the first: 2 + 2
        CycleCase{"DependentLoads", {0x6801, 0x680A}, 4, {kData}, {kData + 16}},
        // ldr r1,[r0]; str r1,[r0,#4]: 2 + 1
        CycleCase{"StoreAfterLoad", {0x6801, 0x6041}, 3, {kData}},
        // The address just computed has no forwarding path: one cycle more.
        // adds r0,#4; ldr r1,[r0]: 1 + (2 + 1)
        CycleCase{"AddressJustComputed", {0x3004, 0x6801}, 4, {kData - 4}},
        // adds r2,#4; ldr r1,[r0]: 1 + 2
        CycleCase{"AddressNotJustComputed", {0x3204, 0x6801}, 3, {kData}},
        // add.w r0,r0,#4; str r1,[r0]: 1 + (2 + 1)
        CycleCase{"AddressJustComputedWide", {0xF100, 0x0004, 0x6001}, 4, {kData - 4}},
        // sub sp,#8; str r0,[sp]: 1 + (2 + 1)
        CycleCase{"StackPointerJustComputed", {0xB082, 0x9000}, 4},
        // adds r0,#0; ldmia r0!,{r1,r2}: 1 + (1 + 2 + 1)
        CycleCase{"LoadMultipleBaseJustComputed", {0x3000, 0xC806}, 5, {kData}},
        // Nothing pipelines after a store with a register offset.
        // str r1,[r0,r2]; ldr r3,[r0]: 2 + 2
        CycleCase{"LoadAfterRegisterOffsetStore", {0x5081, 0x6803}, 4, {kData, 0, 4}},
        // str r1,[r0,#4]; ldr r3,[r0]: 2 + 1
        CycleCase{"LoadAfterImmediateOffsetStore", {0x6041, 0x6803}, 3, {kData}},
        // A store with a register offset pipelines only after a load.
        // ldr r3,[r0]; str r1,[r0,r2]: 2 + 1
        CycleCase{"RegisterOffsetStoreAfterLoad", {0x6803, 0x5081}, 3, {kData, 0, 4}},
        // str r3,[r0]; str r1,[r0,r2]: 2 + 2
        CycleCase{"RegisterOffsetStoreAfterStore", {0x6003, 0x5081}, 4, {kData, 0, 4}},
        // LDREX and STREX pipeline as LDR and STR.
        // ldr r1,[r0]; ldrex r2,[r0]; ldr r3,[r0,#4]: 2 + 1 + 1
        CycleCase{"LoadExclusiveBetweenLoads", {0x6801, 0xE850, 0x2F00, 0x6843}, 4, {kData}},
        // ldr r1,[r0]; strex r3,r1,[r0]: 2 + 1
        CycleCase{"StoreExclusiveAfterLoad", {0x6801, 0xE840, 0x1300}, 3, {kData}},
        // LDRD and LDM pipeline with neither neighbour.
        // ldr r1,[r0]; ldrd r2,r3,[r0,#8]; ldr r4,[r0,#4]: 2 + 3 + 2
        CycleCase{"LoadDualBetweenLoads", {0x6801, 0xE9D0, 0x2302, 0x6844}, 7, {kData}},
        // ldr r1,[r0]; ldm.w r0,{r2,r3}; ldr r4,[r0]: 2 + 3 + 2
        CycleCase{"LoadMultipleBetweenLoads", {0x6801, 0xE890, 0x000C, 0x6804}, 7, {kData}},
        // adds r1,#1; str r1,[r0]: 1 + 2
        CycleCase{"LoneStore", {0x3101, 0x6001}, 3, {kData}},
        // stmia r0!,{r1-r4}: 1 + 4
        CycleCase{"StoreMultiple", {0xC01E}, 5, {kData}},
        // ldm.w r0,{r1-r3}: 1 + 3
        CycleCase{"LoadMultiple", {0xE890, 0x000E}, 4, {kData}},
        // pop {r4,pc} with the end's address stacked: 1 + 2 + P
        CycleCase{"PopPc", {0xBD10}, 5, {}, {7, kEndMark}},
        // ldr.w pc,[r0]: blocking, 2 for the load and 3 for the refill
        CycleCase{"LoadPc", {0xF8D0, 0xF000}, 5, {kData}, {kEndMark}},
        // muls r1,r2,r1
        CycleCase{"Mul", {0x4351}, 1, {0, 3, 5}},
        // mla r3,r1,r2,r3
        CycleCase{"Mla", {0xFB01, 0x3302}, 2, {0, 3, 5, 7}},
        // umull r4,r5,r1,r2: a 16-bit multiplier, then a 32-bit one
        CycleCase{"UmullSmall", {0xFBA1, 0x4502}, 3, {0, 0xFFFFFFFF, 0x1234}},
        CycleCase{"UmullLarge", {0xFBA1, 0x4502}, 5, {0, 3, 0xFFFFFFFF}},
        // udiv r3,r1,r2: 2 + ceil(10 q / 32) for a quotient of q bits
        CycleCase{"UdivQuotientZero", {0xFBB1, 0xF3F2}, 2, {0, 5, 10}},
        CycleCase{"UdivSmallQuotient", {0xFBB1, 0xF3F2}, 4, {0, 100, 10}},         // q = 10: 4 bits
        CycleCase{"UdivLargeQuotient", {0xFBB1, 0xF3F2}, 12, {0, 0xFFFFFFFF, 1}},  // 32 bits
        // sdiv r3,r1,r2: by the quotient's magnitude, -1000 / 3 = -333: 9 bits
        CycleCase{"SdivNegative", {0xFB91, 0xF3F2}, 5, {0, static_cast<uint32_t>(-1000), 3}},
        // b 1f; nop; 1: 1 + P
        CycleCase{"Branch", {0xE000, 0xBF00}, 3},
        // bl 1f; nop; 1: 1 + P
        CycleCase{"BranchWithLink", {0xF000, 0xF801, 0xBF00}, 3},
        // b 1f; nop; nop; 1: add.w r0,r0,#1 (unaligned, 32-bit): 1 + 3
        CycleCase{"BranchToUnalignedWide", {0xE001, 0xBF00, 0xBF00, 0xF100, 0x0001}, 4, {}, {}, 3},
        // cmp r0,#1; beq 1f; nop; 1: with r0 = 0, stopped at the nop: 1 + 1
        CycleCase{"ConditionalNotTaken", {0x2801, 0xD000, 0xBF00}, 2, {}, {}, 2},
        // cmp r0,#0; beq 1f; nop; 1: 1 + 1 + P
        CycleCase{"ConditionalTaken", {0x2800, 0xD000, 0xBF00}, 4},
        // cbz r0,1f; nop; 1: taken with r0 = 0 (1 + P), not with r0 = 1 (1)
        CycleCase{"CbzTaken", {0xB100, 0xBF00}, 3},
        CycleCase{"CbzNotTaken", {0xB100, 0xBF00}, 1, {1}, {}, 1},
        // tbb [pc,r0]; .byte 2,2; nop; 1: 2 for the load, 1 for the add, 3 for the refill
        CycleCase{"TableBranch", {0xE8DF, 0xF000, 0x0202, 0xBF00}, 6},
        // cmp r0,r0; it eq; moveq r1,#1: the IT folds into the 16-bit cmp
        CycleCase{"ItFolded", {0x4280, 0xBF08, 0x2101}, 2},
        // cmp.w r0,#0; it eq; moveq r1,#1: after a 32-bit one it takes its cycle
        CycleCase{"ItAfterWide", {0xF1B0, 0x0F00, 0xBF08, 0x2101}, 3},
        // Flash wait states, LATENCY 2. The reset's first fetch is a branch's, to a line not held.
        // With the prefetch buffer, straight-line code waits only for that first line: 16 + 2.
        CycleCase{"PrefetchHidesStraightLines", kSixteenAdds, 18, {}, {}, -1, 0x12},
        // Without it, each of the four lines waits: 16 + 4 x 2.
        CycleCase{"NoPrefetchEveryLineWaits", kSixteenAdds, 24, {}, {}, -1, 0x02},
        // b to the next line, which the buffer holds: 2 + (1 + P) + nop.
        CycleCase{
            "BranchIntoTheBuffer", {0xE002, 0xBF00, 0xBF00, 0xBF00, 0xBF00}, 6, {}, {}, -1, 0x12},
        // b four lines on: 2 + (1 + P) + 2 + nop.
        CycleCase{"BranchPastTheBuffer", far_branch(), 8, {}, {}, -1, 0x12},
        // ldr r1,[pc,#4]; nop: a literal is a data read of the flash: 2 + (2 + 2) + 1.
        CycleCase{"LiteralLoadWaits", {0x4901, 0xBF00}, 7, {}, {}, -1, 0x12}),
    [](const auto &info) { return std::string(info.param.name); });

struct ExceptionCase {
    const char *name;
    std::vector<int> lines;  // requested before the run, of equal priority
    uint32_t acr;
    uint64_t cycles;
};

class IssExceptionCycles : public ::testing::TestWithParam<ExceptionCase> {};

// The foreground is a "b ." with a breakpoint on it; the handlers are each a "bx lr". The run
// enters the first request at once and stops when the foreground is back.
TEST_P(IssExceptionCycles, EntryReturnAndTailChain) {
    const ExceptionCase &c = GetParam();
    constexpr uint32_t kHandler5 = 0x08000110, kHandler6 = 0x08000120;
    vchip::Chip chip;
    iss::CortexM3 core{chip, program({{kCode, {kBranchToSelf}},
                                      {kHandler5, {0x4770}},  // bx lr
                                      {kHandler6, {0x4770}}},
                                     {{5, kHandler5}, {6, kHandler6}})};
    chip.bus.write(kFlashAcr, 4, c.acr);
    chip.bus.write(0xE000E100, 4, (1u << 5) | (1u << 6));
    for (int line : c.lines) {
        chip.nvic.set_level(line, true);
        chip.nvic.set_level(line, false);
    }
    core.set_breakpoint(kCode);
    const iss::RunResult r = core.run_until(vchip::kMs);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.report;
    EXPECT_EQ(core.statistics().interrupts, c.lines.size());
    EXPECT_EQ(core.active_line(), -1);
    EXPECT_EQ(core.statistics().cycles, c.cycles);
    EXPECT_EQ(core.statistics().handler_cycles, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, IssExceptionCycles,
    ::testing::Values(
        // Entry 12, bx lr 1 (its refill is the return's), return 12.
        ExceptionCase{"EntryAndReturn", {5}, 0x30, 12 + 1 + 12},
        // LATENCY 2: the vector read from flash and the handler's first line wait 2 each.
        ExceptionCase{"EntryAndReturnFromFlashWithWaits", {5}, 0x12, 12 + 2 + 2 + 1 + 12},
        // The second request is pending at the first's return: 6 to chain instead of 12 + 12.
        ExceptionCase{"TailChain", {5, 6}, 0x30, 12 + 1 + 6 + 1 + 12}),
    [](const auto &info) { return std::string(info.param.name); });

// Cortex-M3 TRM 5.5: a more urgent request that comes while a lower one's frame is stacked takes
// the entry over, with no second stacking; the lower one follows it, tail-chained.
struct LateCase {
    const char *name;
    uint8_t second_priority;  // the first runs at 0x40
    vchip::Time second_at;
    uint32_t last;  // the handler whose store came last
    uint64_t cycles;
};

class IssLateArrival : public ::testing::TestWithParam<LateCase> {};

TEST_P(IssLateArrival, MoreUrgentRequestDuringTheEntryTakesItOver) {
    const LateCase &c = GetParam();
    // Handlers: "str r6, [r5]; bx lr", each with its own r6 preloaded, into a word at r5.
    constexpr uint32_t kHandler5 = 0x08000110, kHandler6 = 0x08000120, kLast = 0x20000400;
    vchip::Chip chip;
    iss::CortexM3 core{chip, program({{kCode, {kBranchToSelf}},
                                      {kHandler5, {0x602C, 0x4770}},   // str r4,[r5]; bx lr
                                      {kHandler6, {0x602E, 0x4770}}},  // str r6,[r5]; bx lr
                                     {{5, kHandler5}, {6, kHandler6}})};
    core.set_reg(iss::Reg::R4, 5);
    core.set_reg(iss::Reg::R5, kLast);
    core.set_reg(iss::Reg::R6, 6);
    chip.bus.write(kFlashAcr, 4, 0x30);
    chip.bus.write(0xE000E100, 4, (1u << 5) | (1u << 6));
    chip.bus.write(0xE000E405, 1, 0x40);
    chip.bus.write(0xE000E406, 1, c.second_priority);
    chip.nvic.set_level(5, true);
    chip.nvic.set_level(5, false);
    vchip::Event second{chip.scheduler, [&chip] {
                            chip.nvic.set_level(6, true);
                            chip.nvic.set_level(6, false);
                        }};
    second.schedule_at(c.second_at);
    core.set_breakpoint(kCode);
    const iss::RunResult r = core.run_until(vchip::kMs);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.report;
    EXPECT_EQ(core.statistics().interrupts, 2u);
    EXPECT_EQ(core.read_word(kLast), c.last);
    EXPECT_EQ(core.statistics().cycles, c.cycles);
    EXPECT_EQ(core.reg(iss::Reg::Sp), 0x20000800u);
    EXPECT_FALSE(chip.nvic.active(5) || chip.nvic.active(6) || chip.nvic.pending(5));
}

INSTANTIATE_TEST_SUITE_P(Entries, IssLateArrival,
                         ::testing::Values(
                             // 4 cycles into the entry (125 ns a cycle at 8 MHz): entry 12, str 2 +
                             // bx lr 1, chain 6, str 2 + bx lr 1, return 12.
                             LateCase{"DuringTheStacking", 0x20, 500 * vchip::kNs, 5,
                                      12 + 3 + 6 + 3 + 12},
                             // Once line 5's handler runs (its str), line 6 preempts it with an
                             // entry of its own; the return from 6 goes back into 5: entry 12, str
                             // 2, entry 12, 3, return 12, bx lr 1, return 12.
                             LateCase{"AfterTheHandlerStarted", 0x20, 13 * 125 * vchip::kNs, 6,
                                      12 + 2 + 12 + 3 + 12 + 1 + 12}),
                         [](const auto &info) { return std::string(info.param.name); });

// TIM2 counting at 8 MHz from t = 0 up to `arr`: its SR reads UIF at (arr + 1) cycles.
void start_tim2(vchip::Chip &chip, uint32_t arr) {
    chip.bus.write(0x4002101C, 4, 1);  // RCC APB1ENR: TIM2EN
    chip.bus.write(0x4000002C, 4, arr);
    chip.bus.write(0x40000000, 4, 1);  // CR1: CEN
}

// A wait bounded by a count in r2, on TIM2 SR whose UIF comes long after the count runs out:
//     ldr r0,=0x40000010; ldr r2,=count
// 1:  ldr r1,[r0]; lsls r1,r1,#31; bmi 2f; subs r2,#1; bne 1b
// 2:  b .
// Every round changes r2: never a fixed point. It gives up after exactly its count: a round is
// ldr 2, lsls 1, bmi 1, subs 1, bne 1 + P = 8 cycles; the first adds the two literal loads (2 + 1)
// but its ldr pipelines after them (1 less), and the last bne falls through (2 less): 8 count.
TEST(IssPoll, ABoundedWaitRunsItsCountForRealAndGivesUpWhenTheChipWould) {
    constexpr uint32_t kCount = 1000, kEnd = kCode + 14;
    vchip::Chip chip;
    iss::CortexM3 core{
        chip, program({{kCode,
                        {0x4804, 0x4A05, 0x6801, 0x07C9, 0xD401, 0x3A01, 0xD1FA, kBranchToSelf,
                         0xBF00, 0xBF00, 0x0010, 0x4000, kCount, 0}}})};
    start_tim2(chip, 0xFFFF);
    core.set_breakpoint(kEnd);
    const iss::RunResult r = core.run_until(20 * vchip::kMs);
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.report;
    EXPECT_EQ(core.reg(Reg::R2), 0u) << "it gave up by its count, not by the flag";
    EXPECT_EQ(core.statistics().cycles, 8u * kCount);
    EXPECT_EQ(core.now(), vchip::cycles_to_time(8 * kCount, 8000000));
    EXPECT_EQ(core.statistics().fast_forwards, 0u);
}

// The same wait with its count in memory, the registers set back every round:
//     movs r0,#1; lsls r0,r0,#30; adds r0,#16; movw r4,#0x0600; movt r4,#0x2000
// 1:  ldr r1,[r0]; lsls r1,r1,#31; bmi 2f; ldr r2,[r4]; subs r2,#1; str r2,[r4]; beq 2f
//     movs r2,#0; b 1b
// 2:  b .
// Each read of SR finds the same registers and answer; only the store tells that the rounds
// differ. It runs as when every instruction is stepped.
TEST(IssPoll, AWaitCountedInMemoryIsNoFixedPoint) {
    constexpr uint32_t kEnd = kCode + 0x20, kCount = 300;
    const std::vector<uint16_t> code{0x2001, 0x0780, 0x3010, 0xF240, 0x6400,       0xF2C2,
                                     0x0400, 0x6801, 0x07C9, 0xD405, 0x6822,       0x3A01,
                                     0x6022, 0xD001, 0x2200, 0xE7F6, kBranchToSelf};
    vchip::Chip skipping_chip, stepped_chip;
    iss::CortexM3 skipping{skipping_chip, program({{kCode, code}})};
    iss::CortexM3 stepped{stepped_chip, program({{kCode, code}})};
    for (iss::CortexM3 *core : {&skipping, &stepped})
        ASSERT_TRUE(core->write_memory(kData, &kCount, 4));
    start_tim2(skipping_chip, 0xFFFF);
    start_tim2(stepped_chip, 0xFFFF);
    skipping.set_breakpoint(kEnd);
    ASSERT_EQ(skipping.run_until(20 * vchip::kMs).reason, StopReason::Breakpoint);
    while ((stepped.reg(Reg::Pc) & ~1u) != kEnd)
        ASSERT_EQ(stepped.step_instruction().reason, StopReason::Stepped);

    EXPECT_EQ(skipping.read_word(kData), 0u) << "it gave up by its count, not by the flag";
    EXPECT_EQ(skipping.statistics().fast_forwards, 0u);
    EXPECT_EQ(skipping.statistics().cycles, stepped.statistics().cycles);
    EXPECT_EQ(skipping.now(), stepped.now());
}

// A loop that alternates between TIM2 SR (until UIF) and RCC CR (never changing):
//     movs r0,#1; lsls r0,r0,#30; adds r0,#16; movw r4,#0x1000; movt r4,#0x4002
// 1:  ldr r1,[r0]; lsls r1,r1,#31; bmi 2f; ldr r3,[r4]; b 1b
// 2:  b .
// Skipped, it must leave the loop at the same cycle, with the same registers, as when every
// instruction is stepped (a step never skips).
TEST(IssPoll, AnAlternatingTwoRegisterPollSkipsExactly) {
    constexpr uint32_t kEnd = kCode + 0x18;
    const std::vector<uint16_t> code{0x2001, 0x0780, 0x3010, 0xF241, 0x0400, 0xF2C4,       0x0402,
                                     0x6801, 0x07C9, 0xD401, 0x6823, 0xE7FA, kBranchToSelf};
    for (uint32_t arr : {2999u, 3000u, 3004u, 20000u}) {
        SCOPED_TRACE(testing::Message() << "ARR " << arr);
        vchip::Chip skipping_chip, stepped_chip;
        iss::CortexM3 skipping{skipping_chip, program({{kCode, code}})};
        iss::CortexM3 stepped{stepped_chip, program({{kCode, code}})};
        start_tim2(skipping_chip, arr);
        start_tim2(stepped_chip, arr);
        skipping.set_breakpoint(kEnd);
        ASSERT_EQ(skipping.run_until(50 * vchip::kMs).reason, StopReason::Breakpoint);
        while ((stepped.reg(Reg::Pc) & ~1u) != kEnd)
            ASSERT_EQ(stepped.step_instruction().reason, StopReason::Stepped);

        EXPECT_GT(skipping.statistics().fast_forwards, 0u);
        EXPECT_GE(skipping.now(), vchip::cycles_to_time(arr + 1, 8000000));
        EXPECT_EQ(skipping.statistics().cycles, stepped.statistics().cycles);
        EXPECT_EQ(skipping.statistics().instructions, stepped.statistics().instructions);
        EXPECT_EQ(skipping.now(), stepped.now());
        for (Reg reg : {Reg::R1, Reg::R3, Reg::Xpsr})
            EXPECT_EQ(skipping.reg(reg), stepped.reg(reg));
    }
}

}  // namespace
