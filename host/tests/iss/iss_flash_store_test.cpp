// Stores into flash from the core's own instructions: without the FPEC's programming they leave
// flash as it was (PM0075), even read back by the very next instruction of the same block, and
// each is a finding. A push with the stack pointer in flash pops what flash holds.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "iss/cortex_m3.h"
#include "iss_pieces.h"
#include "iss_tiny_program.h"
#include "vchip/chip.h"

namespace {

constexpr uint32_t kCode = 0x08001000, kCell = 0x08010000;

struct StoreCase {
    const char *name;
    std::array<uint16_t, 3> code;  // the store, the load that reads it back, b .
    uint32_t read_back;            // what R1 holds after: flash's erased bytes
    unsigned width;
};

void PrintTo(const StoreCase &c, std::ostream *out) {
    *out << c.name;
}

class IssFlashStore : public testing::TestWithParam<StoreCase> {};

TEST_P(IssFlashStore, APlainStoreLeavesFlashAsItWasAndIsReported) {
    const StoreCase &c = GetParam();
    vchip::Chip chip;
    iss::CortexM3 core{chip, tiny::image(tiny::kChecker)};
    ASSERT_TRUE(core.write_memory(kCode, c.code.data(), sizeof c.code));
    core.set_reg(iss::Reg::R0, 0x12345678);
    core.set_reg(iss::Reg::R1, 0);
    core.set_reg(iss::Reg::R2, kCell);
    const bool push = c.code[0] == 0xB401;
    if (push)
        core.set_reg(iss::Reg::Sp, kCell + 4);
    core.set_reg(iss::Reg::Pc, kCode);

    const iss::RunResult r = core.run_until(vchip::kMs);
    // The core's own check stops a stack outside its SRAM, after the pop.
    if (push)
        EXPECT_EQ(r.fault, iss::FaultKind::StackOverflow) << r.report;
    else
        ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(core.reg(iss::Reg::Pc) & ~1u, kCode + 4) << "past the load";
    EXPECT_EQ(core.reg(iss::Reg::R1), c.read_back) << "the load saw the store";
    EXPECT_EQ(core.read_word(kCell), 0xFFFFFFFFu) << "flash changed";
    ASSERT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
    const vchip::Finding &f = chip.findings.all()[0];
    EXPECT_EQ(f.kind, vchip::FindingKind::FlashWrite);
    EXPECT_EQ(f.address, kCell);
    EXPECT_EQ(f.width, c.width);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, IssFlashStore,
    testing::Values(StoreCase{"Word", {0x6010, 0x6811, 0xE7FE}, 0xFFFFFFFF, 4},      // str, ldr
                    StoreCase{"Half", {0x8010, 0x8811, 0xE7FE}, 0xFFFF, 2},          // strh, ldrh
                    StoreCase{"Byte", {0x7010, 0x7811, 0xE7FE}, 0xFF, 1},            // strb, ldrb
                    StoreCase{"PushPop", {0xB401, 0xBC02, 0xE7FE}, 0xFFFFFFFF, 4}),  // SP in flash
    [](const testing::TestParamInfo<StoreCase> &p) { return p.param.name; });

// An interrupt taken on a process stack in flash stacks its frame with plain stores: flash keeps
// its erased bytes, and each of the eight words is a finding.
TEST(IssFlashStack, AFrameStackedIntoFlashLeavesItAsItWas) {
    constexpr uint32_t kHandler = 0x08000300, kPsp = 0x08010000;
    // ldr r0, =kPsp; msr psp, r0; movs r0, #2; msr control, r0; isb; 1: b 1b
    const std::vector<uint16_t> thread{0x4804, 0xF380, 0x8809, 0x2002, 0xF380, 0x8814,
                                       0xF3BF, 0x8F6F, 0xE7FE, 0xBF00, 0x0000, 0x0801};
    const std::vector<uint16_t> handler{0xBF00, 0xE7FE};  // nop; b .: stays in the handler
    vchip::Chip chip;
    iss::CortexM3 core{
        chip, pieces::program({{pieces::kCode, thread}, {kHandler, handler}}, {{5, kHandler}}),
        iss::PowerOn::cleared()};
    chip.bus.write(0xE000E100, 4, 1u << 5);
    vchip::Event request{chip.scheduler, [&chip] { chip.nvic.set_level(5, true); }};
    request.schedule_at(10 * vchip::kUs);  // once thread mode is on the process stack
    const iss::RunResult r = core.run_until(20 * vchip::kUs);
    ASSERT_TRUE(r.ok()) << r.report;
    ASSERT_EQ(core.active_line(), 5);
    for (uint32_t a = kPsp - 32; a < kPsp; a += 4)
        EXPECT_EQ(core.read_word(a), 0xFFFFFFFFu) << std::hex << a;
    ASSERT_EQ(chip.findings.all().size(), 8u) << chip.findings.report();
    for (const vchip::Finding &f : chip.findings.all())
        EXPECT_EQ(f.kind, vchip::FindingKind::FlashWrite);
}

}  // namespace
