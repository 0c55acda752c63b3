// Interrupt entry and return on the instruction-set simulator: frames that give every register
// back, the masks, and preemption by priority only.
#include <gtest/gtest.h>

#include <string>

#include "iss/cortex_m3.h"
#include "iss_tiny_program.h"
#include "vchip/chip.h"

namespace {
using vchip::kMs;
using vchip::kUs;

constexpr uint32_t kFailedAt = 0x20000000, kRuns = 0x20000004, kUnmask = 0x20000008;
constexpr uint32_t kLog = 0x20000010;

class TinyCore {
  public:
    TinyCore(uint32_t entry, const std::map<int, uint32_t> &handlers)
        : image(tiny::image(entry, handlers)), core(chip, image, iss::PowerOn::cleared()) {}

    void enable(int line, uint8_t priority) {
        chip.bus.write(0xE000E100 + 4 * (line / 32), 4, 1u << (line % 32));
        chip.bus.write(0xE000E400 + line, 1, priority);
    }
    // A request that comes and goes: the NVIC keeps it pending.
    void pulse(int line) {
        chip.nvic.set_level(line, true);
        chip.nvic.set_level(line, false);
    }
    void run(vchip::Time until) {
        const iss::RunResult result = core.run_until(until);
        ASSERT_TRUE(result.ok()) << result.report;
    }

    vchip::Chip chip;
    iss::Image image;
    iss::CortexM3 core;
};

TEST(IssExceptions, ThousandsOfInterruptsAtBlockEdgesLeaveTheForegroundUntouched) {
    TinyCore t{tiny::kChecker, {{5, tiny::kClobber}}};
    t.enable(5, 0);
    // Requests at scattered times, so that they land at every edge of the checking loop.
    uint32_t seed = 12345;
    vchip::Time at = 0;
    // A pulse pends the line only when it is neither pending already nor running its handler.
    uint64_t pended = 0;
    std::vector<std::unique_ptr<vchip::Event>> requests;
    while (at < 19 * kMs) {
        seed = seed * 1103515245u + 12345u;
        at += 2 * kUs + (seed >> 8) % (15 * kUs);
        requests.push_back(std::make_unique<vchip::Event>(t.chip.scheduler, [&t, &pended] {
            pended += !t.chip.nvic.pending(5) && !t.chip.nvic.active(5);
            t.pulse(5);
        }));
        requests.back()->schedule_at(at);
    }
    t.run(20 * kMs);

    EXPECT_EQ(t.core.read_word(kFailedAt), 0u) << "a register or flag changed under the loop";
    const auto stats = t.core.statistics();
    // Each one taken once, and soon: one that came while its handler ran is lost, not delayed.
    EXPECT_EQ(stats.interrupts, pended);
    EXPECT_GT(stats.interrupts, requests.size() * 8 / 10);
    EXPECT_EQ(t.core.read_word(kRuns), stats.interrupts);
    EXPECT_EQ(stats.longest_handler_line, 5);
    EXPECT_EQ(stats.longest_handler_instructions, 8u);
    // The loop went on between them: its rounds (29 cycles each, see iss_debug_test.cpp; the
    // handlers' entries, bodies and returns cost about as much again at this rate) fill the
    // cycles the handlers left, all but the two before it and the round under way.
    const uint64_t foreground = stats.cycles - stats.handler_cycles;
    EXPECT_GT(t.core.reg(iss::Reg::R0), stats.interrupts);
    EXPECT_NEAR(static_cast<double>(t.core.reg(iss::Reg::R0)), (foreground - 2) / 29.0, 1.0);
    // Every frame was realigned (SP 4 bytes off): the padding must have been taken back.
    if (t.core.active_line() < 0) {
        EXPECT_EQ(t.core.reg(iss::Reg::Sp), 0x200007FCu);
    }
    EXPECT_TRUE(t.chip.findings.empty()) << t.chip.findings.report();
}

TEST(IssExceptions, WfiSleepsUntilTheNextInterruptWithoutRunningInstructions) {
    TinyCore t{tiny::kSleeper, {{5, tiny::kClobber}}};
    t.enable(5, 0);
    vchip::Event request{t.chip.scheduler, [&t] { t.pulse(5); }};
    request.schedule_at(300 * kUs);
    t.run(500 * kUs);
    EXPECT_EQ(t.core.read_word(kRuns), 1u);
    request.schedule_at(700 * kUs);
    t.run(1 * kMs);
    EXPECT_EQ(t.core.read_word(kRuns), 2u);
    // Asleep, the core runs nothing: a handful of instructions per wake-up, not 8000 per ms.
    EXPECT_LT(t.core.statistics().instructions, 40u);
    EXPECT_GE(t.core.now(), 1 * kMs);
}

struct MaskCase {
    const char *name;
    uint32_t basepri;  // 0: PRIMASK masks instead
    uint8_t priority;
    bool taken_while_masked;
    uint32_t prigroup = 0;  // BASEPRI masks by group priority too
};

class IssMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(IssMasks, HoldTheInterruptUntilUnmaskedThenItIsTakenOnce) {
    const MaskCase &c = GetParam();
    TinyCore t{tiny::kMasked, {{5, tiny::kClobber}}};
    t.chip.bus.write(0xE000ED0C, 4, 0x05FA0000u | (c.prigroup << 8));
    t.core.set_reg(iss::Reg::R6, c.basepri);
    t.run(100 * kUs);
    t.enable(5, c.priority);
    t.pulse(5);
    t.run(1 * kMs);
    EXPECT_EQ(t.core.read_word(kRuns), c.taken_while_masked ? 1u : 0u);
    EXPECT_EQ(t.chip.nvic.pending(5), !c.taken_while_masked);

    const uint32_t go = 1;
    ASSERT_TRUE(t.core.write_memory(kUnmask, &go, 4));
    t.run(2 * kMs);
    EXPECT_EQ(t.core.read_word(kRuns), 1u);
    EXPECT_EQ(t.core.statistics().interrupts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Masks, IssMasks,
                         ::testing::Values(MaskCase{"Primask", 0, 0x00, false},
                                           MaskCase{"BasepriAtTheSameLevel", 0x40, 0x40, false},
                                           MaskCase{"BasepriAboveIt", 0x40, 0x80, false},
                                           MaskCase{"BasepriBelowIt", 0x40, 0x30, true},
                                           MaskCase{"BasepriOfTheSameGroup", 0x50, 0x40, false, 4},
                                           MaskCase{"BasepriOfALowerGroup", 0x60, 0x40, true, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

struct NestCase {
    const char *name;
    uint8_t second_priority;  // the first handler runs at 0x40 and pends the second
    const char *order;        // A, a: the first's start and end; B: the second
    uint32_t prigroup = 0;
};

class IssPreemption : public ::testing::TestWithParam<NestCase> {};

TEST_P(IssPreemption, OnlyAHigherPriorityNestsInsideARunningHandler) {
    const NestCase &c = GetParam();
    TinyCore t{tiny::kNestMain, {{10, tiny::kHandlerA}, {11, tiny::kHandlerB}}};
    t.chip.bus.write(0xE000ED0C, 4, 0x05FA0000u | (c.prigroup << 8));
    t.enable(10, 0x40);
    t.enable(11, c.second_priority);
    t.run(10 * kUs);
    t.pulse(10);
    t.run(1 * kMs);

    char log[4] = {};
    ASSERT_TRUE(t.core.read_memory(kLog, log, 3));
    EXPECT_EQ(std::string(log), c.order);
    EXPECT_EQ(t.core.statistics().interrupts, 2u);
    EXPECT_EQ(t.core.active_line(), -1);
    EXPECT_EQ(t.core.reg(iss::Reg::Sp), 0x20000800u);
    EXPECT_FALSE(t.chip.nvic.active(10) || t.chip.nvic.active(11));
    EXPECT_TRUE(t.chip.findings.empty()) << t.chip.findings.report();
}

INSTANTIATE_TEST_SUITE_P(Priorities, IssPreemption,
                         ::testing::Values(NestCase{"Higher", 0x20, "ABa"},
                                           NestCase{"Equal", 0x40, "AaB"},
                                           NestCase{"Lower", 0x80, "AaB"},
                                           // PRIGROUP 4: 0x40 and 0x50 share group 0x40
                                           NestCase{"HigherSubpriorityOnly", 0x50, "AaB", 4},
                                           NestCase{"HigherGroup", 0x20, "ABa", 4},
                                           NestCase{"NoGroupsAtAll", 0x00, "AaB", 7}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
