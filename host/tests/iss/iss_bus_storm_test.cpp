// A program of stray loads and stores of every width at random places of every window the bus
// maps, run on the core: whatever it does to the chip, the run ends as a run or as a fault, each
// access reaching the bus. Under the sanitizers it shows any that reaches memory outside a model.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "iss/cortex_m3.h"
#include "vchip/chip.h"

namespace {

// MOVW or MOVT of `half` into `rd`.
void move_half(std::vector<uint8_t> &code, bool top, unsigned rd, uint16_t half) {
    const uint16_t first =
        static_cast<uint16_t>((top ? 0xF2C0 : 0xF240) | ((half >> 11) & 1) << 10 | (half >> 12));
    const uint16_t second =
        static_cast<uint16_t>(((half >> 8) & 7) << 12 | rd << 8 | (half & 0xFF));
    for (uint16_t h : {first, second}) {
        code.push_back(static_cast<uint8_t>(h));
        code.push_back(static_cast<uint8_t>(h >> 8));
    }
}

void move(std::vector<uint8_t> &code, unsigned rd, uint32_t value) {
    move_half(code, false, rd, static_cast<uint16_t>(value));
    move_half(code, true, rd, static_cast<uint16_t>(value >> 16));
}

class IssBusStorm : public testing::TestWithParam<unsigned> {};

TEST_P(IssBusStorm, EndsAsARunOrAFaultWithEveryAccessOnTheBus) {
    std::mt19937 rng(GetParam());
    vchip::Chip chip;
    const std::vector<vchip::Bus::Window> windows = chip.bus.windows();
    // str, strh, strb, ldr, ldrh, ldrb of r1 (r2 for loads) at [r0].
    static constexpr uint16_t kOps[] = {0x6001, 0x8001, 0x7001, 0x6802, 0x8802, 0x7802};
    constexpr uint32_t kSp = 0x20005000, kReset = 0x08000009;
    std::vector<uint8_t> code(8);
    std::memcpy(code.data(), &kSp, 4);
    std::memcpy(code.data() + 4, &kReset, 4);
    constexpr int kAccesses = 400;
    for (int k = 0; k < kAccesses; ++k) {
        const vchip::Bus::Window &w = windows[rng() % windows.size()];
        move(code, 0, w.base + rng() % w.size);
        const uint32_t values[] = {0, 0xFFFFFFFF, static_cast<uint32_t>(rng())};
        move(code, 1, values[rng() % 3]);
        const uint16_t op = kOps[rng() % 6];
        code.push_back(static_cast<uint8_t>(op));
        code.push_back(static_cast<uint8_t>(op >> 8));
    }
    code.push_back(0xFE);  // b .
    code.push_back(0xE7);
    iss::CortexM3 core{chip, iss::Image::from_bytes(0x08000000, code)};
    size_t seen = 0;
    core.observe_accesses([&](const iss::BusAccess &a, uint64_t) {
        ++seen;
        ASSERT_TRUE(a.width == 1 || a.width == 2 || a.width == 4) << a.width;
    });
    const iss::RunResult r = core.run_until(5 * vchip::kMs);
    if (r.ok()) {
        EXPECT_GE(seen, static_cast<size_t>(kAccesses)) << "an unaligned access may come in two";
        EXPECT_EQ(core.reg(iss::Reg::Pc) & ~1u, 0x08000000u + code.size() - 2);
    } else {
        EXPECT_FALSE(r.report.empty());
    }
    EXPECT_FALSE(chip.findings.empty()) << "stray accesses are findings";
}

INSTANTIATE_TEST_SUITE_P(Seeds, IssBusStorm, testing::Values(1u, 2u, 3u, 4u),
                         [](const auto &info) { return "seed" + std::to_string(info.param); });

}  // namespace
