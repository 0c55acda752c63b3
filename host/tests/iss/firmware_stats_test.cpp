// The image's own figures: the core's measurement hooks counted exactly on a hand-made program,
// the polling rule on a known sequence, and the figures of the real image in a run that steers
// the boat every millisecond or so.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "firmware_stats.h"
#include "iss/cortex_m3.h"
#include "iss_tiny_program.h"
#include "simulation.h"
#include "vchip/chip.h"

namespace {
using vchip::kMs;

TEST(CoreHooks, EntriesAndBusAccessesCarryExactInstructionCounts) {
    {
        // The checker's loop is 25 instructions from its head back to it; its first pass falls
        // into the head from the two instructions before, inside their block, so is not seen.
        vchip::Chip chip;
        iss::CortexM3 core{chip, tiny::image(tiny::kChecker)};
        std::vector<uint64_t> entries;
        core.observe_entry(tiny::kChecker + 4, [&](uint64_t instructions, vchip::Time) {
            entries.push_back(instructions);
        });
        ASSERT_TRUE(core.run_until(5 * kMs).ok());
        ASSERT_GT(entries.size(), 100u);
        for (size_t k = 0; k < entries.size(); ++k)
            ASSERT_EQ(entries[k], 2 + 25 * (k + 1)) << "entry " << k;
    }
    {
        // bl, the literal load, then the read of RCC CR: the third instruction.
        vchip::Chip chip;
        iss::CortexM3 core{chip, tiny::image(tiny::kReadAndWait)};
        std::vector<std::pair<iss::BusAccess, uint64_t>> seen;
        core.observe_accesses([&](const iss::BusAccess &a, uint64_t instructions) {
            seen.push_back({a, instructions});
        });
        ASSERT_TRUE(core.run_until(1 * kMs).ok());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first.address, 0x40021000u);
        EXPECT_EQ(seen[0].first.width, 4u);
        EXPECT_FALSE(seen[0].first.write);
        EXPECT_EQ(seen[0].second, 3u);
        // bl 1 + P, the literal load 2, the read 2 (its address waits on the load before it).
        EXPECT_EQ(seen[0].first.cycles, 3u + 2u + 2u);
    }
}

TEST(PassMeter, LeavesOutTheRoundsOfABusyWaitButNotTheReadThatEndsIt) {
    constexpr uint32_t kUsartSr = 0x40013800, kUsartDr = 0x40013804, kSpiSr = 0x40013008,
                       kTimerCnt = 0x40000024;
    struct Access {
        uint32_t address;
        bool write;
        uint64_t at, cycles;
    };
    boatsim::PassMeter meter;
    meter.pass_begins(100, 180, 0);
    for (const Access &a : std::vector<Access>{
             {kTimerCnt, false, 110, 200},  // not a flag
             {kTimerCnt, false, 113, 206},  // read twice, still not a poll
             {kSpiSr, false, 120, 220},     // waits two rounds of 4 (9 cycles each)
             {kSpiSr, false, 124, 229},
             {kSpiSr, false, 128, 238},
             {kUsartDr, true, 130, 242},
             {kUsartSr, false, 140, 262},  // ready at once
             {kUsartDr, true, 142, 266},
             {kUsartSr, false, 150, 282},  // one round of 3 (8 cycles), then a skip of 7 rounds
             {kUsartSr, false, 153, 290},
             {kUsartSr, false, 174, 346},
             {kUsartDr, true, 176, 350},
             {kUsartSr, false, 180, 360},  // a different register between two reads: no round
             {kSpiSr, false, 183, 366},
             {kUsartSr, false, 186, 372},
         }) {
        meter.access(a.address, a.write, a.at, a.cycles);
    }
    meter.pass_begins(300, 600, 26 * kMs);
    ASSERT_EQ(meter.passes().size(), 1u);
    const boatsim::PassMeter::Pass &p = meter.passes()[0];
    EXPECT_EQ(p.polling, 8u + 3u + 21u);
    EXPECT_EQ(p.instructions, 200u - 32u);
    EXPECT_EQ(p.polling_cycles, 18u + 8u + 56u);
    EXPECT_EQ(p.cycles, 420u - 82u);
    EXPECT_EQ(p.chars, 3u);
    EXPECT_EQ(p.period, 26 * kMs);
}

#ifdef ORVANEL_IMAGE_ELF

// Steering bytes 1.1 ms apart, out of step with the loop, so that some arrive while the
// foreground is in snprintf; a battery under 10 V gives 25-character lines.
board::Scenario steered_every_millisecond() {
    board::Scenario s;
    s.duration_s = 20.0;
    s.vane_deg = board::Curve({{0.0, 20.0}, {0.4, -3.0}, {20.0, 200.0}});
    s.battery_v = board::Curve({{0.0, 9.0}});
    int k = 0;
    for (double t = 0.5; t < s.duration_s; t += 1.1e-3, ++k)
        s.serial_in.push_back({t, {static_cast<uint8_t>(k % 2 ? -40 : 40)}});
    return s;
}

TEST(ImageFigures, AreInPlausibleRangesAndAgreeWithTheLineAndTheImage) {
    boatsim::Settings settings;
    settings.scenario = steered_every_millisecond();
    settings.image_path = ORVANEL_IMAGE_ELF;
    settings.echo_stdout = false;
    const auto stats = boatsim::collect_stats(settings, nullptr);
    boatsim::Outputs none(settings);
    const boatsim::Summary summary = boatsim::simulate(settings, none);
    ASSERT_TRUE(summary.faults.empty()) << summary.faults;
    ASSERT_TRUE(summary.rules.empty()) << summary.rules;
    const boatsim::FirmwareFigures &f = stats->figures();
    boatsim::print_figures(f, stdout);

    // One pass per 26 ms for 19.6 s, the first left out.
    EXPECT_GT(f.pass_instructions.count, 700u);
    EXPECT_GT(f.pass_instructions.min, 0u);
    EXPECT_LT(f.pass_instructions.max, 10000u);
    EXPECT_GT(f.pass_polling.median, 0u);
    EXPECT_EQ(f.line_chars, 25u);
    EXPECT_NEAR(f.line_bound_ms, 26.042, 0.001);
    EXPECT_NEAR(f.period_min_ms, f.line_bound_ms, f.line_bound_ms * 0.005);
    EXPECT_NEAR(f.period_max_ms, f.line_bound_ms, f.line_bound_ms * 0.005);

    // Every byte steers the motor.
    EXPECT_EQ(f.usart_interrupts, summary.bytes_received);
    EXPECT_EQ(f.interrupt_to_duty.count, f.usart_interrupts);
    EXPECT_GT(f.interrupt_to_duty.min, 0u);
    EXPECT_LT(f.interrupt_to_duty.max, 200u);
    // In cycles: the 12 of the entry, then at least one an instruction, and loads, stores and
    // taken branches more (Cortex-M3 TRM), with the flash's 2 wait states at 72 MHz.
    EXPECT_EQ(f.request_to_duty_cycles.count, f.interrupt_to_duty.count);
    EXPECT_GE(f.request_to_duty_cycles.min, f.interrupt_to_duty.min + iss::CortexM3::kEntryCycles);
    EXPECT_LT(f.request_to_duty_cycles.max, 4 * f.interrupt_to_duty.max + 40);
    EXPECT_EQ(f.hclk_mhz, 72.0);
    EXPECT_EQ(f.pass_cycles.count, f.pass_instructions.count);
    EXPECT_GT(f.pass_cycles.min, f.pass_instructions.min);
    EXPECT_LT(f.pass_cycles.max, 4 * f.pass_instructions.max);
    EXPECT_EQ(f.longest_handler_line, 37);
    EXPECT_GE(f.longest_handler_instructions, f.interrupt_to_duty.max);

    EXPECT_GE(f.interrupts_in_snprintf, 1u);
    EXPECT_GT(f.stack_high_water, 100u);
    EXPECT_LE(f.stack_high_water, f.stack_bytes);
    EXPECT_GE(f.stack_high_water, f.deepest_interrupt_stack);
    EXPECT_EQ(f.stack_bytes, 1024u);

    const iss::Image image = iss::Image::load(ORVANEL_IMAGE_ELF);
    EXPECT_EQ(f.text_bytes + f.data_bytes, image.flash_bytes());
    EXPECT_EQ(f.data_bytes + f.bss_bytes + f.stack_bytes, image.ram_bytes());
    EXPECT_GT(f.real_time_factor(), 0.0);
}

TEST(ImageFigures, AreAskedForOnTheCommandLineWithAnImageOnly) {
    auto run = [](const std::string &args, int &status) {
        const std::string command = std::string(BOATSIM_PATH) + " " + args + " 2>&1 >/dev/null";
        FILE *p = popen(command.c_str(), "r");
        std::string err;
        char buffer[512];
        while (p && std::fgets(buffer, sizeof buffer, p))
            err += buffer;
        status = p ? pclose(p) : -1;
        return err;
    };
    int status = 0;
    const std::string err = run("--image " ORVANEL_IMAGE_ELF " --stats --duration 1", status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    for (const char *figure :
         {"loop pass:", "pass period:", "motor duty", "stack:", "flash", "real-time factor:"}) {
        EXPECT_NE(err.find(figure), std::string::npos) << figure << " missing from:\n" << err;
    }
    run("--stats --duration 1", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

#endif

}  // namespace
