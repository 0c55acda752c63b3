// Every block of the medium-density line's memory map (RM0008 3.3, table 3; the STM32F103x8/B
// datasheet's memory map for what this part has), and what an access there reports: a modelled
// block answers without a finding at its first register, one left out says once that it is not
// modelled, by name, and reads 0; an address the chip does not decode is no register's, at every
// access.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "vchip/chip.h"

namespace {

using vchip::FindingKind;

enum class Answer { Modelled, NotModelled, Undecoded };

struct Block {
    const char *name;
    uint32_t base;
    Answer answer;
};

std::ostream &operator<<(std::ostream &os, const Block &b) {
    return os << b.name;
}

constexpr Answer M = Answer::Modelled, N = Answer::NotModelled, U = Answer::Undecoded;

// In address order. The undecoded ones are gaps of table 3 and blocks of the larger parts of the
// family that this one lacks.
constexpr Block kBlocks[] = {
    {"TIM2", 0x40000000, M},   {"TIM3", 0x40000400, M},    {"TIM4", 0x40000800, M},
    {"TIM5", 0x40000C00, U},   {"TIM6", 0x40001000, U},    {"RTC", 0x40002800, N},
    {"WWDG", 0x40002C00, N},   {"IWDG", 0x40003000, M},    {"gap", 0x40003400, U},
    {"SPI2", 0x40003800, M},   {"SPI3", 0x40003C00, U},    {"USART2", 0x40004400, N},
    {"USART3", 0x40004800, N}, {"UART4", 0x40004C00, U},   {"I2C1", 0x40005400, N},
    {"I2C2", 0x40005800, N},   {"USB", 0x40005C00, N},     {"USB/CAN SRAM", 0x40006000, N},
    {"bxCAN", 0x40006400, N},  {"gap", 0x40006800, U},     {"BKP", 0x40006C00, N},
    {"PWR", 0x40007000, N},    {"DAC", 0x40007400, U},     {"AFIO", 0x40010000, N},
    {"EXTI", 0x40010400, N},   {"GPIOA", 0x40010800, M},   {"GPIOB", 0x40010C00, M},
    {"GPIOC", 0x40011000, M},  {"GPIOD", 0x40011400, M},   {"GPIOE", 0x40011800, N},
    {"GPIOF", 0x40011C00, U},  {"ADC1", 0x40012400, N},    {"ADC2", 0x40012800, M},
    {"TIM1", 0x40012C00, M},   {"SPI1", 0x40013000, M},    {"TIM8", 0x40013400, U},
    {"USART1", 0x40013800, M}, {"ADC3", 0x40013C00, U},    {"DMA1", 0x40020000, N},
    {"DMA2", 0x40020400, U},   {"RCC", 0x40021000, M},     {"gap", 0x40021400, U},
    {"FLASH", 0x40022000, M},  {"gap", 0x40022400, U},     {"CRC", 0x40023000, N},
    {"gap", 0x40023400, U},    {"SysTick", 0xE000E010, M}, {"NVIC", 0xE000E100, M},
    {"SCB", 0xE000ED00, M},    {"DBGMCU", 0xE0042000, M},
};

class MemoryMap : public testing::TestWithParam<Block> {
  protected:
    MemoryMap() {
        for (uint32_t enable : {0x40021014u, 0x40021018u, 0x4002101Cu})  // every bus clock on
            chip.bus.write(enable, 4, 0xFFFFFFFF);
        chip.findings = {};
    }
    // The findings of the bus's own kinds for an access; a model's others are left out.
    std::string reported() const {
        std::string out;
        for (const auto &f : chip.findings.all()) {
            if (f.kind == FindingKind::NoRegister || f.kind == FindingKind::NotModelled)
                out += std::string(vchip::to_string(f.kind)) + ": " + f.detail + "\n";
        }
        return out;
    }
    vchip::Chip chip;
};

TEST_P(MemoryMap, AnAccessReportsWhatTheBlockIs) {
    const Block &b = GetParam();
    switch (b.answer) {
        case Answer::Modelled: {
            const vchip::Peripheral *model = nullptr;
            uint32_t offset = 0;
            for (const auto &w : chip.bus.windows()) {
                if (b.base - w.base < w.size) {
                    model = w.peripheral;
                    offset = b.base - w.base;
                }
            }
            ASSERT_NE(model, nullptr);
            EXPECT_EQ(std::string(model->name()), b.name);
            const unsigned width = (model->register_widths(offset) & vchip::kWord) ? 4 : 2;
            chip.bus.read(b.base, width);
            EXPECT_EQ(reported(), "");
            break;
        }
        case Answer::NotModelled:
            EXPECT_EQ(chip.bus.read(b.base + 4, 4), 0u);
            chip.bus.write(b.base, 2, 0xFFFF);
            EXPECT_EQ(chip.bus.read(b.base, 1), 0u) << "the write was dropped";
            EXPECT_EQ(reported(), std::string("feature not modelled: not modelled: ") + b.name +
                                      " (reads give 0, writes are dropped)\n")
                << "once, at the first access";
            ASSERT_FALSE(chip.findings.all().empty());
            EXPECT_EQ(chip.findings.all().front().address, b.base + 4);
            break;
        case Answer::Undecoded:
            EXPECT_EQ(chip.bus.read(b.base, 4), 0u);
            chip.bus.write(b.base + 0x10, 4, 1);
            ASSERT_EQ(chip.findings.all().size(), 2u) << chip.findings.report();
            for (const auto &f : chip.findings.all())
                EXPECT_EQ(f.kind, FindingKind::NoRegister);
            break;
    }
}

std::string block_name(const testing::TestParamInfo<Block> &info) {
    std::string name = std::string(info.param.name) + "_" + std::to_string(info.index);
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rm0008, MemoryMap, testing::ValuesIn(kBlocks), block_name);

// A system reset reports a block left out again on its next access, as a run from reset would.
TEST(MemoryMapReset, NotModelledIsReportedAgainAfterASystemReset) {
    vchip::Chip chip;
    chip.bus.read(0x40020000, 4);
    chip.bus.read(0x40020000, 4);
    chip.system_reset(vchip::Rcc::kIwdgrstf);
    chip.bus.read(0x40020000, 4);
    ASSERT_EQ(chip.findings.all().size(), 2u) << chip.findings.report();
}

}  // namespace
