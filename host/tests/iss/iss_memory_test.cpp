// The core's own memories as code sees them: loads and stores of every width, aligned or not,
// from code in flash and from code copied into SRAM.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>

#include "iss/cortex_m3.h"
#include "iss_tiny_program.h"
#include "vchip/chip.h"

namespace {

constexpr uint32_t kData = 0x20001100;  // the routine works from kData + 1: unaligned

// ldr r1, [r0]; adds r1, #1; str r1, [r0, #4]; ldrh r2, [r0, #8]; strb r2, [r0, #12]; b .
constexpr std::array<uint16_t, 6> kRoutine = {0x6801, 0x3101, 0x6041, 0x8902, 0x7302, 0xE7FE};

struct Place {
    const char *name;
    uint32_t address;
};

void PrintTo(const Place &place, std::ostream *out) {
    *out << place.name;
}

class IssMemory : public testing::TestWithParam<Place> {};

TEST_P(IssMemory, LoadsAndStoresOfEveryWidthLandWhereTheyShould) {
    vchip::Chip chip;
    iss::CortexM3 core{chip, tiny::image(tiny::kChecker)};
    const uint32_t at = GetParam().address;
    ASSERT_TRUE(core.write_memory(at, kRoutine.data(), sizeof kRoutine));
    std::array<uint8_t, 16> data{};
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(0x11 * k);
    ASSERT_TRUE(core.write_memory(kData, data.data(), data.size()));
    core.set_reg(iss::Reg::R0, kData + 1);
    core.set_reg(iss::Reg::Pc, at);

    const iss::RunResult r = core.run_until(vchip::kMs);
    ASSERT_TRUE(r.ok()) << r.report;
    EXPECT_EQ(core.reg(iss::Reg::Pc) & ~1u, at + 10) << "spinning on its last instruction";
    EXPECT_EQ(core.reg(iss::Reg::R1), 0x44332212u);  // bytes 1 to 4, plus one
    EXPECT_EQ(core.reg(iss::Reg::R2), 0xAA99u);      // bytes 9 and 10
    std::array<uint8_t, 16> after{};
    ASSERT_TRUE(core.read_memory(kData, after.data(), after.size()));
    std::array<uint8_t, 16> expected = data;
    const uint8_t word[4] = {0x12, 0x22, 0x33, 0x44};
    std::memcpy(&expected[5], word, 4);
    expected[13] = 0x99;
    EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Code, IssMemory,
                         testing::Values(Place{"InFlash", 0x08001000}, Place{"InSram", 0x20001000}),
                         [](const testing::TestParamInfo<Place> &p) { return p.param.name; });

// SRAM mapped page by page, once its traffic is seen: a page mostly read becomes RAM, one mostly
// written stays with the hooks, and code in either still runs (code in a page of the hooks maps
// all of SRAM as RAM). The loop reads two words of page 2 and writes one of page 3 3000 times,
// then jumps to code in page 2 and on to code in page 4; each part leaves what it saw in page 3.
// 0x08001000: loop: ldr r2, [r0]; ldr r3, [r0, #4]; adds r4, r2, r3; adds r4, r5; str r4, [r1];
//                   subs r5, #1; bne loop; bx r6
// page 2:  ldr r2, [r0]; str r2, [r1, #4]; bx r7          page 4:  ldr r3, [r0, #4]; str r3, [r1,
// #8]; b .
constexpr std::array<uint16_t, 8> kReadMostly = {0x6802, 0x6843, 0x18D4, 0x1964,
                                                 0x600C, 0x3D01, 0xD1F8, 0x4730};
constexpr std::array<uint16_t, 3> kInRamPage = {0x6802, 0x604A, 0x4738};
constexpr std::array<uint16_t, 3> kInHookPage = {0x6843, 0x608B, 0xE7FE};

struct Ending {
    const char *name;
    bool to_sram;        // on to the code in SRAM after the loop, or stop in flash
    uint32_t ram_pages;  // mapped as RAM at the end
};

void PrintTo(const Ending &ending, std::ostream *out) {
    *out << ending.name;
}

class IssSramPages : public testing::TestWithParam<Ending> {};

TEST_P(IssSramPages, PagesMappedAsRamHoldWhatTheHooksWould) {
    constexpr uint32_t kLoop = 0x08001000, kRead = 0x20000800, kWritten = 0x20000C00;
    constexpr uint32_t kRamCode = 0x20000900, kHookCode = 0x20001000;
    vchip::Chip chip;
    iss::CortexM3 core{chip, tiny::image(tiny::kChecker)};
    const bool to_sram = GetParam().to_sram;
    // Put in again after a reset, which reloads the image and SRAM's power-on pattern.
    const auto load = [&] {
        const uint16_t stop = 0xE7FE;  // b . in place of bx r6
        const uint32_t words[2] = {0x1000, 0x234}, cleared[3] = {0, 0, 0};
        return core.write_memory(kLoop, kReadMostly.data(), sizeof kReadMostly) &&
               (to_sram || core.write_memory(kLoop + 14, &stop, 2)) &&
               core.write_memory(kRamCode, kInRamPage.data(), sizeof kInRamPage) &&
               core.write_memory(kHookCode, kInHookPage.data(), sizeof kInHookPage) &&
               core.write_memory(kRead, words, sizeof words) &&
               core.write_memory(kWritten, cleared, sizeof cleared);
    };
    for (int pass = 0; pass < 2; ++pass) {  // the second after a reset, which maps all to the hooks
        ASSERT_TRUE(load());
        core.set_reg(iss::Reg::R0, kRead);
        core.set_reg(iss::Reg::R1, kWritten);
        core.set_reg(iss::Reg::R5, 3000);
        core.set_reg(iss::Reg::R6, kRamCode | 1);
        core.set_reg(iss::Reg::R7, kHookCode | 1);
        core.set_reg(iss::Reg::Pc, kLoop);
        const iss::RunResult r = core.run_until(core.now() + 10 * vchip::kMs);
        ASSERT_TRUE(r.ok()) << r.report;
        EXPECT_EQ(core.sram_pages_as_ram(), GetParam().ram_pages) << "pass " << pass;
        uint32_t seen[3] = {};
        ASSERT_TRUE(core.read_memory(kWritten, seen, sizeof seen));
        EXPECT_EQ(seen[0], 0x1000u + 0x234u + 1u) << "the loop's last sum, pass " << pass;
        EXPECT_EQ(seen[1], to_sram ? 0x1000u : 0u) << "pass " << pass;
        EXPECT_EQ(seen[2], to_sram ? 0x234u : 0u) << "pass " << pass;
        EXPECT_EQ(core.reg(iss::Reg::Pc) & ~1u, to_sram ? kHookCode + 4 : kLoop + 14);
        core.reset();
        EXPECT_EQ(core.sram_pages_as_ram(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Traffic, IssSramPages,
                         testing::Values(Ending{"StopsInFlash", false, 1u << 2},
                                         Ending{"RunsOnInSram", true, 0xFFFFFu}),
                         [](const testing::TestParamInfo<Ending> &p) { return p.param.name; });

}  // namespace

// An image the chip's memories cannot hold is refused, and the engine opened for it is closed
// again (the leak checker of the sanitizer build sees it otherwise).
TEST(IssMemoryImage, AnImageOutsideFlashAndSramIsRefusedWithoutALeak) {
    vchip::Chip chip;
    for (const uint32_t address : {0x00000000u, 0x0801FFFFu, 0x20005000u, 0x40000000u}) {
        const iss::Image image = iss::Image::from_bytes(address, {0x01, 0x02});
        EXPECT_THROW(iss::CortexM3(chip, image), std::runtime_error) << std::hex << address;
    }
}

// Stack symbols past SRAM (a linker script for a larger part): the stack is not painted, the
// image loads as any other and no write lands outside the core's memories.
TEST(IssMemoryImage, StackSymbolsOutsideSramAreRefused) {
    vchip::Chip chip;
    const iss::Image image = iss::Image::from_bytes(
        iss::CortexM3::kFlashBase, {0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08, 0xFE, 0xE7},
        {{"_sstack", {0x20000008, 0, false}}, {"_estack", {0x20020408, 0, false}}});
    EXPECT_THROW(iss::CortexM3(chip, image), std::runtime_error);
}
