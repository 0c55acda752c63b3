// A peripheral's reset line takes every register back to what a chip fresh from power-up reads,
// and stops whatever the peripheral had under way, however it was set up: each model is set up
// with every register written all ones, left to run, then reset, and read against a fresh chip.
#include <gtest/gtest.h>

#include <vector>

#include "vchip/chip.h"

using vchip::kMs;

namespace {

struct Register {
    uint32_t offset;
    unsigned width;
};

// Every register the model declares, at the widest width it is declared at.
std::vector<Register> registers_of(const vchip::Peripheral &p) {
    std::vector<Register> found;
    for (uint32_t offset = 0; offset < 0x400; ++offset) {
        const uint8_t widths = p.register_widths(offset);
        if (widths & vchip::kWord)
            found.push_back({offset, 4});
        else if (widths & vchip::kHalf)
            found.push_back({offset, 2});
        else if (widths & vchip::kByte)
            found.push_back({offset, 1});
    }
    return found;
}

// The models with a reset line, in the same order on any chip.
std::vector<vchip::Peripheral *> with_reset_line(vchip::Chip &chip) {
    return {&chip.gpioa, &chip.gpiob, &chip.gpioc,  &chip.gpiod, &chip.tim1, &chip.tim2,
            &chip.tim3,  &chip.tim4,  &chip.usart1, &chip.spi1,  &chip.spi2, &chip.adc2};
}

// Each register as read now, in order (reads that clear flags clear them the same on both).
std::vector<uint32_t> read_all(vchip::Peripheral &p) {
    std::vector<uint32_t> values;
    for (const Register &r : registers_of(p))
        values.push_back(p.read(r.offset, r.width));
    return values;
}

TEST(PeripheralResetTest, EveryRegisterReadsAsOnAFreshChipAndNothingRunsOn) {
    vchip::Chip fresh, used;
    used.rcc.write(0x18, 4, 0xFFFFFFFF);  // every clock on, so that what was set up runs
    used.rcc.write(0x1C, 4, 0xFFFFFFFF);
    fresh.rcc.write(0x18, 4, 0xFFFFFFFF);
    fresh.rcc.write(0x1C, 4, 0xFFFFFFFF);
    const auto models = with_reset_line(used);
    for (vchip::Peripheral *p : models) {
        for (const Register &r : registers_of(*p))
            p->write(r.offset, r.width, r.width == 4 ? 0xFFFFFFFF : (1u << (8 * r.width)) - 1);
    }
    used.advance(1 * kMs);
    for (vchip::Peripheral *p : models)
        p->reset();
    const auto reference = with_reset_line(fresh);
    for (size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE(models[k]->name());
        const std::vector<Register> regs = registers_of(*models[k]);
        const std::vector<uint32_t> got = read_all(*models[k]);
        const std::vector<uint32_t> want = read_all(*reference[k]);
        for (size_t i = 0; i < regs.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << "offset " << regs[i].offset;
    }
    // Nothing left armed changes them later: the same after a while on both.
    used.advance(5 * kMs);
    fresh.advance(5 * kMs);
    for (size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE(models[k]->name());
        EXPECT_EQ(read_all(*models[k]), read_all(*reference[k]));
    }
}

}  // namespace
