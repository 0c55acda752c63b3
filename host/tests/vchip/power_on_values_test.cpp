// The registers the manuals leave undefined at power-on, each arbitrary from the chip's seed as a
// board's are: the same seed gives the same values, other seeds others, within the register's
// width. SysTick's SYST_RVR and SYST_CVR (ARMv7-M ARM, the SysTick register summary: UNKNOWN),
// the SCB's MMFAR and BFAR (ARMv7-M ARM B3.2.17, B3.2.18: UNKNOWN), USART_DR (RM0008 27.6.2:
// "Undefined").
#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "vchip/chip.h"

namespace {

struct Undefined {
    const char *name;
    uint32_t address;
    uint32_t mask;  // the register's bits
};

std::ostream &operator<<(std::ostream &os, const Undefined &u) {
    return os << u.name;
}

class PowerOnValue : public testing::TestWithParam<Undefined> {
  protected:
    static uint32_t read(vchip::Chip &chip, uint32_t address) {
        chip.bus.write(0x40021018, 4, 1u << 14);  // USART1's clock, for its DR
        return chip.bus.read(address, address == 0x40013804 ? 2 : 4);
    }
};

TEST_P(PowerOnValue, IsArbitraryFromTheSeed) {
    const Undefined &u = GetParam();
    std::set<uint32_t> seen;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        vchip::Chip a(seed), b(seed);
        const uint32_t value = read(a, u.address);
        EXPECT_EQ(value, read(b, u.address)) << "seed " << seed << ": not the same twice";
        EXPECT_EQ(value & ~u.mask, 0u) << "seed " << seed << ": past the register's bits";
        seen.insert(value);
    }
    EXPECT_GE(seen.size(), 7u) << "not drawn from the seed";
}

INSTANTIATE_TEST_SUITE_P(Manuals, PowerOnValue,
                         testing::Values(Undefined{"SYST_RVR", 0xE000E014, 0x00FFFFFF},
                                         Undefined{"SYST_CVR", 0xE000E018, 0x00FFFFFF},
                                         Undefined{"MMFAR", 0xE000ED34, 0xFFFFFFFF},
                                         Undefined{"BFAR", 0xE000ED38, 0xFFFFFFFF},
                                         Undefined{"USART1_DR", 0x40013804, 0x1FF}),
                         [](const testing::TestParamInfo<Undefined> &info) {
                             return info.param.name;
                         });

}  // namespace
