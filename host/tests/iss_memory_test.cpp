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
