// The firmware image itself, instruction by instruction, on the virtual chip: its start-up and
// greeting, an interrupt from a received byte, and the speed of the simulation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "iss/cortex_m3.h"
#include "uart_wire.h"
#include "recorders.h"
#include "vchip/chip.h"

#ifdef ORVANEL_IMAGE_ELF

namespace {
using vchip::kMs;

class ImageRun : public ::testing::Test {
  protected:
    ImageRun() { chip.gpioa.drive(8, true); }  // the vane at its index: homing ends at once

    void TearDown() override { EXPECT_TRUE(chip.findings.empty()) << chip.findings.report(); }

    uint32_t global(const char *name) {
        const auto sym = core.symbol(name);
        EXPECT_TRUE(sym.has_value()) << name;
        return sym ? core.read_word(sym->address) : 0;
    }

    vchip::Chip chip;
    UsartRecorder usart1_sent{chip.usart1};
    iss::Image image = iss::Image::load(ORVANEL_IMAGE_ELF);
    iss::CortexM3 core{chip, image};
};

TEST_F(ImageRun, StartsAtTheResetVectorAndGreetsAtNineThousandSixHundredBaud) {
    const auto reset = image.symbol("Reset_Handler");
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(core.reg(iss::Reg::Pc) & ~1u, reset->address);
    EXPECT_EQ(core.reg(iss::Reg::Sp), image.symbol("_estack")->address);

    const auto wall_start = std::chrono::steady_clock::now();
    const iss::RunResult result = core.run_until(200 * kMs);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    ASSERT_TRUE(result.ok()) << result.report;
    EXPECT_GE(core.now(), 200 * kMs);

    const std::string text = uart_wire::text_of(usart1_sent.frames);
    EXPECT_EQ(text.rfind("bonjour bateau\r\n", 0), 0u) << text;
    ASSERT_FALSE(usart1_sent.frames.empty());
    const double baud = 1.0 / vchip::to_seconds(usart1_sent.frames[0].bit_time);
    EXPECT_NEAR(baud, 9600, 9600 * 0.005);
    // The clock set-up ran on the image: the core ends at 72 MHz with the table at flash.
    EXPECT_EQ(chip.rcc.hclk_hz(), 72000000u);
    EXPECT_EQ(chip.scb.vtor(), 0x08000000u);
    EXPECT_GT(core.stack_high_water(), 0u);
    EXPECT_LT(core.stack_high_water(), 1024u);

    const auto &stats = core.statistics();
    std::printf(
        "image: 200 ms simulated in %.3f s of wall time (%.1f simulated s per wall s), "
        "%llu instructions, %llu skips, stack %u bytes\n",
        wall, 0.2 / wall, static_cast<unsigned long long>(stats.instructions),
        static_cast<unsigned long long>(stats.fast_forwards), core.stack_high_water());
}

TEST_F(ImageRun, AByteReceivedEntersTheUsartHandlerAndReturnsToTheLoop) {
    uart_wire::Transmitter remote{chip.scheduler, chip.gpioa, 10, 9600};
    remote.send(static_cast<uint8_t>(40), 60 * kMs);
    const iss::RunResult result = core.run_until(120 * kMs);
    ASSERT_TRUE(result.ok()) << result.report;
    const auto &stats = core.statistics();
    EXPECT_EQ(stats.interrupts, 1u);
    EXPECT_EQ(stats.longest_handler_line, 37);
    EXPECT_GT(stats.handler_instructions, 0u);
    EXPECT_LT(stats.longest_handler_instructions, 200u);
    EXPECT_EQ(core.active_line(), -1);
    // The loop goes on reporting after the interrupt.
    EXPECT_GT(uart_wire::text_of(usart1_sent.frames).size(), 40u);
}

// The image's own memset, called as snprintf calls it: every byte asked for is filled, for any
// alignment and length, and not one byte around them.
TEST_F(ImageRun, MemsetFillsWhatItIsAskedAndNothingAround) {
    const uint32_t memset_at = core.symbol("memset")->address;
    const uint32_t back = image.symbol("Reset_Handler")->address;  // any code: a place to stop
    core.set_breakpoint(back);
    const uint32_t area = 0x20001000;
    for (uint32_t offset = 0; offset < 4; ++offset) {
        for (uint32_t length : {0u, 1u, 3u, 4u, 5u, 7u, 28u, 33u}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
            std::vector<uint8_t> bytes(48, 0x11);
            ASSERT_TRUE(core.write_memory(area, bytes.data(), bytes.size()));
            core.set_reg(iss::Reg::R0, area + 4 + offset);
            core.set_reg(iss::Reg::R1, 0x1A5);  // only the low byte counts
            core.set_reg(iss::Reg::R2, length);
            core.set_reg(iss::Reg::Lr, back | 1);
            core.set_reg(iss::Reg::Pc, memset_at);
            const iss::RunResult r = core.run_until(core.now() + kMs);
            ASSERT_EQ(r.reason, iss::StopReason::Breakpoint) << r.report;
            EXPECT_EQ(core.reg(iss::Reg::R0), area + 4 + offset) << "returns its destination";
            ASSERT_TRUE(core.read_memory(area, bytes.data(), bytes.size()));
            for (uint32_t k = 0; k < bytes.size(); ++k) {
                const bool inside = k >= 4 + offset && k < 4 + offset + length;
                EXPECT_EQ(bytes[k], inside ? 0xA5 : 0x11) << "byte " << k;
            }
        }
    }
}

}  // namespace

#else

TEST(ImageRun, NeedsTheImage) {
    GTEST_SKIP() << "the firmware image was not built";
}

#endif
