// RCC APB1RSTR and APB2RSTR (RM0008 7.3.4, 7.3.5): a bit set puts its peripheral in reset, every
// register back to its reset value and held there until the bit is cleared. The other
// peripherals, whose bits were not set, keep what they were given.
#include <ostream>
#include <vector>

#include "fixture.h"

using vchip::kMs;
using vchip::kUs;

namespace {

constexpr uint32_t kRcc = 0x40021000, kApb2Rstr = kRcc + 0x0C, kApb1Rstr = kRcc + 0x10;
constexpr uint32_t kApb2Enr = kRcc + 0x18, kApb1Enr = kRcc + 0x1C;

struct Field {
    uint32_t offset;
    uint32_t written;  // differs from the reset value and reads back as written
    uint32_t reset;
};

struct Block {
    const char *name;
    uint32_t base;
    bool apb2;
    uint32_t bit;
    unsigned width;
    std::vector<Field> fields;
};

std::ostream &operator<<(std::ostream &os, const Block &b) {
    return os << b.name;
}

// Reset values from RM0008's register maps.
const std::vector<Block> &blocks() {
    static const std::vector<Block> all = {
        {"TIM2",
         0x40000000,
         false,
         1u << 0,
         2,
         {{0x00, 0x0080, 0}, {0x0C, 0x0001, 0}, {0x28, 7, 0}, {0x2C, 100, 0xFFFF}, {0x34, 50, 0}}},
        {"TIM3", 0x40000400, false, 1u << 1, 2, {{0x28, 3, 0}, {0x2C, 9, 0xFFFF}}},
        {"TIM4", 0x40000800, false, 1u << 2, 2, {{0x20, 0x0001, 0}, {0x40, 1, 0}}},
        {"SPI2", 0x40003800, false, 1u << 14, 2, {{0x00, 0x0304, 0}, {0x10, 0x11, 7}}},
        {"GPIOA", 0x40010800, true, 1u << 2, 4, {{0x00, 0x33333333, 0x44444444}, {0x0C, 0xFF, 0}}},
        {"GPIOB", 0x40010C00, true, 1u << 3, 4, {{0x04, 0x88888888, 0x44444444}, {0x0C, 1, 0}}},
        {"GPIOC", 0x40011000, true, 1u << 4, 4, {{0x00, 0x11111111, 0x44444444}}},
        {"GPIOD", 0x40011400, true, 1u << 5, 4, {{0x04, 0x22222222, 0x44444444}}},
        {"ADC2",
         0x40012800,
         true,
         1u << 10,
         4,
         {{0x10, 0x7, 0}, {0x24, 0x100, 0xFFF}, {0x28, 0x10, 0}, {0x34, 5, 0}}},
        {"TIM1", 0x40012C00, true, 1u << 11, 2, {{0x28, 5, 0}, {0x44, 0x8000, 0}}},
        {"SPI1", 0x40013000, true, 1u << 12, 2, {{0x00, 0x0304, 0}, {0x04, 0x0004, 0}}},
        {"USART1",
         0x40013800,
         true,
         1u << 14,
         2,
         {{0x08, 0x1D4C, 0}, {0x0C, 0x2000, 0}, {0x10, 0x3000, 0}}},
    };
    return all;
}

class RccResetTest : public VirtualChipTest, public ::testing::WithParamInterface<Block> {
  protected:
    void SetUp() override {
        uint32_t apb1 = 0, apb2 = 0;
        for (const Block &b : blocks())
            (b.apb2 ? apb2 : apb1) |= b.bit;
        chip.bus.write(kApb2Enr, 4, apb2);
        chip.bus.write(kApb1Enr, 4, apb1);
        for (const Block &b : blocks()) {
            for (const Field &f : b.fields)
                chip.bus.write(b.base + f.offset, b.width, f.written);
        }
    }
    uint32_t read(const Block &b, const Field &f) {
        return chip.bus.read(b.base + f.offset, b.width);
    }
    void set_reset(const Block &b, bool on) {
        chip.bus.write(b.apb2 ? kApb2Rstr : kApb1Rstr, 4, on ? b.bit : 0);
    }
};

TEST_P(RccResetTest, ResetBitTakesOnlyItsPeripheralBackToItsResetValues) {
    const Block &target = GetParam();
    for (const Field &f : target.fields)
        ASSERT_EQ(read(target, f), f.written) << "the values written must read back first";
    set_reset(target, true);
    for (const Field &f : target.fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(read(target, f), f.reset);
        chip.bus.write(target.base + f.offset, target.width, f.written);
        EXPECT_EQ(read(target, f), f.reset) << "held in reset while the bit is set";
    }
    EXPECT_EQ(chip.bus.read(target.apb2 ? kApb2Rstr : kApb1Rstr, 4), target.bit);
    set_reset(target, false);
    for (const Field &f : target.fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(read(target, f), f.reset) << "the release resets nothing more";
        chip.bus.write(target.base + f.offset, target.width, f.written);
        EXPECT_EQ(read(target, f), f.written) << "writable again once released";
    }
    for (const Block &other : blocks()) {
        if (other.base == target.base)
            continue;
        for (const Field &f : other.fields)
            EXPECT_EQ(read(other, f), f.written) << other.name << " +" << f.offset;
    }
}

INSTANTIATE_TEST_SUITE_P(EachApbPeripheral, RccResetTest, ::testing::ValuesIn(blocks()),
                         [](const auto &info) { return std::string(info.param.name); });

class RccResetRunningTest : public VirtualChipTest {};

// Whatever the peripheral had under way stops with the reset: a counting timer, its interrupt
// request, a character leaving the USART.
TEST_F(RccResetRunningTest, ResetStopsWhatWasUnderWay) {
    chip.bus.write(kApb1Enr, 4, 1u << 0);
    chip.bus.write(0x40000028, 2, 7);     // TIM2 PSC
    chip.bus.write(0x4000002C, 2, 99);    // ARR
    chip.bus.write(0x4000000C, 2, 1);     // UIE
    chip.bus.write(0x40000000, 2, 1);     // CEN
    chip.nvic.write(0x000, 4, 1u << 28);  // TIM2 enabled at the controller
    chip.advance(50 * kUs);
    ASSERT_NE(chip.bus.read(0x40000024, 2), 0u);
    ASSERT_TRUE(chip.nvic.pending(28));
    chip.nvic.write(0x180, 4, 1u << 28);  // ICPR: the level still stands, so it pends again
    ASSERT_TRUE(chip.nvic.pending(28));
    chip.bus.write(kApb1Rstr, 4, 1u << 0);
    chip.bus.write(kApb1Rstr, 4, 0);
    chip.nvic.write(0x180, 4, 1u << 28);
    EXPECT_FALSE(chip.nvic.pending(28)) << "the request fell with UIF and UIE";
    chip.advance(1 * kMs);
    EXPECT_EQ(chip.bus.read(0x40000024, 2), 0u) << "CEN is clear after the reset";

    chip.bus.write(kApb2Enr, 4, (1u << 14) | (1u << 2));
    chip.bus.write(0x40010804, 4, 0x444444B4);  // PA9 alternate push-pull: TX
    chip.bus.write(0x40013808, 2, 0x341);       // 9600 baud at 8 MHz
    chip.bus.write(0x4001380C, 2, 0x2008);      // UE, TE
    chip.advance(2 * kMs);                      // the idle frame has gone
    chip.bus.read(0x40013800, 2);               // SR then DR: TC clears
    chip.bus.write(0x40013804, 2, 0x55);
    chip.advance(300 * kUs);  // within the character
    ASSERT_FALSE(chip.bus.read(0x40013800, 2) & 0x40) << "TC clear while sending";
    chip.bus.write(kApb2Rstr, 4, 1u << 14);
    chip.bus.write(kApb2Rstr, 4, 0);
    EXPECT_EQ(chip.bus.read(0x40013800, 2), 0xC0u) << "TXE and TC, as at reset";
    std::vector<bool> edges;
    chip.gpioa.watch(9, [&](bool level) { edges.push_back(level); });
    chip.advance(2 * kMs);
    EXPECT_TRUE(edges.empty()) << "nothing more leaves the pin";
}

}  // namespace
