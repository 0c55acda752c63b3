// The faults the core raises itself, held against the ARMv7-M Architecture Reference Manual: an
// unaligned LDM, STM, LDRD or STRD always; an unaligned halfword or word access with
// CCR.UNALIGN_TRP; a division by zero with CCR.DIV_0_TRP; an exception return to a stacked xPSR
// whose T bit is clear. Each sets its CFSR bit and is taken as UsageFault where SHCSR enables it,
// escalated to HardFault with HFSR.FORCED where not, the stacked PC at the faulting instruction;
// with no handler of the image's own the run ends with a report that names it.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "iss/cortex_m3.h"
#include "iss_pieces.h"
#include "vchip/chip.h"

namespace {
using iss::Reg;
using pieces::kCode;
using pieces::kData;
using pieces::program;
using vchip::kUs;

constexpr uint32_t kUsageHandler = 0x08000300, kHardHandler = 0x08000340;
constexpr uint32_t kAt = kCode + 16;  // the instruction under test
constexpr uint32_t kUsgfaultena = 1u << 18, kForced = 1u << 30;
constexpr uint32_t kInvstate = 1u << 17, kUnaligned = 1u << 24, kDivbyzero = 1u << 25;
constexpr uint32_t kUnalignTrp = 1u << 3, kDiv0Trp = 1u << 4;
constexpr int kUsageFault = 6 - 16, kHardFault = 3 - 16;

// A handler that writes CFSR, HFSR, the stacked PC and its exception number to kData, then waits:
//     ldr r0, =0xE000ED28; ldr r1, [r0]; ldr r2, [r0, #4]; ldr r3, [sp, #24]; movs r4, #N
//     ldr r0, =0x20000600; stmia r0!, {r1-r4}; b .
std::vector<uint16_t> recorder(uint16_t exception) {
    return {0x4804, 0x6801, 0x6842, 0x9B06, static_cast<uint16_t>(0x2400 | exception),
            0x4803, 0xC01E, 0xE7FE, 0xBF00, 0xBF00,
            0xED28, 0xE000, 0x0600, 0x2000};
}

// CCR = r6 and SHCSR = r7, then the instruction at kAt, then "b .":
//     ldr r0, =0xE000ED14; str r6, [r0]; str r7, [r0, #16]; dsb; isb; nop; <it>; b .
std::vector<uint16_t> faulting(std::vector<uint16_t> instruction) {
    std::vector<uint16_t> code{0x4805, 0x6006, 0x6107, 0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F, 0xBF00};
    instruction.resize(2, 0xBF00);
    code.insert(code.end(), instruction.begin(), instruction.end());
    code.insert(code.end(), {0xE7FE, 0xBF00, 0xED14, 0xE000});
    return code;
}

enum class Handling { UsageFault, Escalated, NoHandler };
const char *const kHandlingNames[] = {"UsageFault", "Escalated", "NoHandler"};

struct FaultCase {
    const char *name;
    std::vector<uint16_t> instruction;
    uint32_t r1, r2, ccr;
    uint32_t cfsr;  // 0: no fault
};

class IssCoreFaults : public ::testing::TestWithParam<std::tuple<FaultCase, Handling>> {};

TEST_P(IssCoreFaults, RaiseTheirUsageFaultAsTheArchitectureSays) {
    const auto &[c, handling] = GetParam();
    std::map<uint32_t, std::vector<uint16_t>> pieces{{kCode, faulting(c.instruction)}};
    std::map<int, uint32_t> handlers;
    if (handling != Handling::NoHandler) {
        pieces[kUsageHandler] = recorder(6);
        pieces[kHardHandler] = recorder(3);
        handlers = {{kUsageFault, kUsageHandler}, {kHardFault, kHardHandler}};
    }
    vchip::Chip chip;
    iss::CortexM3 core{chip, program(pieces, handlers), iss::PowerOn::cleared()};
    core.set_reg(Reg::R1, c.r1);
    core.set_reg(Reg::R2, c.r2);
    core.set_reg(Reg::R6, c.ccr);
    core.set_reg(Reg::R7, handling == Handling::UsageFault ? kUsgfaultena : 0);
    const iss::RunResult r = core.run_until(20 * kUs);
    if (c.cfsr == 0) {
        ASSERT_TRUE(r.ok()) << r.report;
        EXPECT_EQ(core.reg(Reg::Pc) & ~1u, kAt + 4) << "it ran, and the core went on";
        EXPECT_EQ(chip.bus.read(0xE000ED28, 4), 0u);
        return;
    }
    EXPECT_EQ(chip.bus.read(0xE000ED28, 4), c.cfsr);
    const bool escalated = handling != Handling::UsageFault;
    EXPECT_EQ(chip.bus.read(0xE000ED2C, 4), escalated ? kForced : 0u);
    if (handling == Handling::NoHandler) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.fault, iss::FaultKind::UsageFault);
        EXPECT_EQ(r.pc, kAt) << "the report is at the faulting instruction";
        const char *name = c.cfsr == kUnaligned ? "UNALIGNED" : "DIVBYZERO";
        EXPECT_NE(r.report.find(name), std::string::npos) << r.report;
        EXPECT_NE(r.report.find("escalated to HardFault"), std::string::npos) << r.report;
        return;
    }
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(core.read_word(kData), c.cfsr);
    EXPECT_EQ(core.read_word(kData + 4), escalated ? kForced : 0u);
    EXPECT_EQ(core.read_word(kData + 8), kAt) << "the stacked PC is the faulting instruction's";
    EXPECT_EQ(core.read_word(kData + 12), escalated ? 3u : 6u);
    EXPECT_EQ(core.active_line(), escalated ? kHardFault : kUsageFault);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IssCoreFaults,
    ::testing::Combine(
        ::testing::Values(
            // ldm.w r1, {r2, r3} from a halfword boundary
            FaultCase{"LoadMultiple", {0xE891, 0x000C}, kData + 2, 0, 0, kUnaligned},
            // stmia r1!, {r2, r3}
            FaultCase{"StoreMultiple", {0xC10C}, kData + 2, 0, 0, kUnaligned},
            FaultCase{"StoreMultipleAligned", {0xC10C}, kData, 0, 0, 0},
            // ldrd r2, r3, [r1] and strd r2, r3, [r1]
            FaultCase{"LoadDual", {0xE9D1, 0x2300}, kData + 2, 0, 0, kUnaligned},
            FaultCase{"StoreDual", {0xE9C1, 0x2300}, kData + 2, 0, 0, kUnaligned},
            // udiv r3, r1, r2 with r2 = 0: a fault with the trap, 0 without
            FaultCase{"DivideByZero", {0xFBB1, 0xF3F2}, 7, 0, kDiv0Trp, kDivbyzero},
            FaultCase{"DivideByZeroUntrapped", {0xFBB1, 0xF3F2}, 7, 0, 0, 0},
            // ldr r2, [r1] and ldrh r2, [r1] from an odd address: faults with the trap only
            FaultCase{"WordTrapped", {0x680A}, kData + 1, 0, kUnalignTrp, kUnaligned},
            FaultCase{"WordUntrapped", {0x680A}, kData + 1, 0, 0, 0},
            FaultCase{"HalfwordTrapped", {0x880A}, kData + 1, 0, kUnalignTrp, kUnaligned},
            // ldrb r2, [r1]: a byte is never unaligned
            FaultCase{"ByteTrapped", {0x780A}, kData + 1, 0, kUnalignTrp, 0}),
        ::testing::Values(Handling::UsageFault, Handling::Escalated, Handling::NoHandler)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               kHandlingNames[static_cast<int>(std::get<1>(info.param))];
    });

// Line 5's handler clears the T bit of its stacked xPSR and returns: the return completes, and
// the instruction it returns to raises INVSTATE there.
//     ldr r0, [sp, #28]; bic r0, r0, #0x01000000; str r0, [sp, #28]; bx lr
TEST(IssCoreFaults, AReturnToAStackedXpsrWithoutItsThumbBitIsAnInvstateFault) {
    constexpr uint32_t kInterrupt = 0x08000380;
    for (Handling handling : {Handling::UsageFault, Handling::NoHandler}) {
        std::map<uint32_t, std::vector<uint16_t>> pieces{
            {kCode, faulting({0xBF00})}, {kInterrupt, {0x9807, 0xF020, 0x7080, 0x9007, 0x4770}}};
        std::map<int, uint32_t> handlers{{5, kInterrupt}};
        if (handling == Handling::UsageFault) {
            pieces[kUsageHandler] = recorder(6);
            handlers[kUsageFault] = kUsageHandler;
        }
        vchip::Chip chip;
        iss::CortexM3 core{chip, program(pieces, handlers), iss::PowerOn::cleared()};
        core.set_reg(Reg::R7, handling == Handling::UsageFault ? kUsgfaultena : 0);
        const auto request = pieces::request_at(chip, 5, 10 * kUs);
        const iss::RunResult r = core.run_until(20 * kUs);
        EXPECT_EQ(chip.bus.read(0xE000ED28, 4), kInvstate);
        // The foreground was in its "b ." when the request came: that is where it returned to.
        if (handling == Handling::UsageFault) {
            ASSERT_TRUE(r.ok()) << r.report;
            EXPECT_EQ(core.read_word(kData + 8), kAt + 4);
            EXPECT_EQ(core.read_word(kData + 12), 6u);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.fault, iss::FaultKind::UsageFault);
            EXPECT_NE(r.report.find("INVSTATE"), std::string::npos) << r.report;
            EXPECT_EQ(chip.bus.read(0xE000ED2C, 4), kForced);
        }
    }
}

}  // namespace
