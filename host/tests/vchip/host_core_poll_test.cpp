// The host core's answer to polling: a read, or a round of up to four reads, that keeps giving the
// same answers skips to when one of them can change, an endless poll ends the run at its deadline,
// and neither may delay an interrupt raised on the way.
#include "fixture.h"
#include "stm32f10x.h"

using vchip::kMs;
using vchip::kUs;
using vchip::Time;

namespace {
constexpr uint32_t kIopcEn = 0x10;
constexpr int kLine = TIM2_IRQn;

vchip::Chip *g_chip = nullptr;
Time g_handled_at = 0;

void wait_hse() {
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
    }
}
// Nothing but an access changes APB2ENR: only an interrupt handler can end this wait.
void wait_port_c_clock() {
    while ((RCC->APB2ENR & kIopcEn) == 0) {
    }
}
// SysTick's registers as firmware sees them.
struct SysTickRegisters {
    Reg32 CTRL, LOAD, VAL, CALIB;
};
SysTickRegisters *systick() {
    return DEVICE_BLOCK(SysTickRegisters, 0xE000E010);
}
constexpr uint32_t kTickEnable = 1u << 0, kTickOnCore = 1u << 2, kCountFlag = 1u << 16;

// Millisecond ticks of SysTick at the 8 MHz reset clock, counted while waiting for the crystal.
int g_ms = 0;
int g_limit_ms = 0;
void start_millisecond_ticks() {
    systick()->LOAD = 8000 - 1;
    systick()->VAL = 0;
    systick()->CTRL = kTickOnCore | kTickEnable;
}
void wait_hse_counting_ms() {
    while ((RCC->CR & RCC_CR_HSERDY) == 0 && g_ms < g_limit_ms) {
        if (systick()->CTRL & kCountFlag)
            ++g_ms;
    }
}
// Rounds of three and four reads, and one with a write in it: no poll, every pass takes its time.
void wait_hse_round_of_three() {
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
        static_cast<void>(static_cast<uint32_t>(RCC->CFGR));
        static_cast<void>(static_cast<uint32_t>(GPIOC->ODR));
    }
}
void wait_hse_round_of_four() {
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
        static_cast<void>(static_cast<uint32_t>(systick()->VAL));  // stopped: holds
        static_cast<void>(static_cast<uint32_t>(RCC->CR));
        static_cast<void>(static_cast<uint32_t>(GPIOC->ODR));
    }
}
void wait_hse_writing() {
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
        GPIOC->ODR = 1;
    }
}

void handler() {
    g_handled_at = g_chip->now();
    g_chip->nvic.set_level(kLine, false);
    RCC->APB2ENR |= kIopcEn;
}

class HostCorePollTest : public VirtualChipTest {
  protected:
    void SetUp() override {
        g_chip = &chip;
        g_handled_at = 0;
        g_ms = 0;
        g_limit_ms = 1000;
        core.set_handler(kLine, handler);
    }
    vchip::Event raise_{chip.scheduler, [this] { chip.nvic.set_level(kLine, true); }};
};

TEST_F(HostCorePollTest, PollSkipsToTheEventThatChangesItsAnswer) {
    RCC->CR |= RCC_CR_HSEON;
    const Time on = chip.now();
    const uint64_t accesses = core.accesses();
    ASSERT_TRUE(core.run(wait_hse, 10 * kMs));
    EXPECT_EQ(chip.now(), on + vchip::Rcc::kHseStartup);
    EXPECT_LT(core.accesses() - accesses, 5u) << "about a thousand polls at 8 MHz, not skipped";
}

TEST_F(HostCorePollTest, PollThatNothingCanAnswerEndsAtTheDeadline) {
    EXPECT_FALSE(core.run(wait_port_c_clock, 1 * vchip::kS));
    EXPECT_EQ(chip.now(), 1 * vchip::kS);
    EXPECT_EQ(RCC->APB2ENR & kIopcEn, 0u);
}

// A check and then a read-modify-write read the register twice with one answer, and are no
// wait: the crystal, still starting, must not be ready when the write lands.
void check_then_set() {
    if ((RCC->CR & RCC_CR_HSERDY) == 0) {
        RCC->CR |= RCC_CR_CSSON;
    }
}

TEST_F(HostCorePollTest, CheckThenReadModifyWriteIsNoPoll) {
    RCC->CR |= RCC_CR_HSEON;
    const Time on = chip.now();
    ASSERT_TRUE(core.run(check_then_set, 10 * kMs));
    EXPECT_LT(chip.now() - on, 10 * kUs);  // a few accesses at 8 MHz
    EXPECT_EQ(RCC->CR & RCC_CR_HSERDY, 0u);
    EXPECT_NE(RCC->CR & RCC_CR_CSSON, 0u);
}

// An event during the skip raises an interrupt: it is taken when raised, not when the skip ends.
TEST_F(HostCorePollTest, InterruptRaisedDuringASkipIsTakenOnTime) {
    struct Case {
        void (*poll)();
        Time raised;
    };
    // A poll with a known change ahead (HSE ready at 500 us), and one whose only end is the
    // handler, raised after the core has taken it for an endless wait.
    const Case cases[] = {{wait_hse, 100 * kUs}, {wait_port_c_clock, 300 * kMs}};
    NVIC_EnableIRQ(TIM2_IRQn);
    RCC->CR |= RCC_CR_HSEON;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raised);
        RCC->APB2ENR &= ~kIopcEn;
        raise_.schedule_at(c.raised);
        ASSERT_TRUE(core.run(c.poll, 1 * vchip::kS));
        EXPECT_NEAR(double(g_handled_at), double(c.raised), double(1 * kUs));
    }
    EXPECT_NEAR(double(chip.now()), double(300 * kMs), double(1 * kUs));
}

// A wait that reads two registers in turn skips to whichever can change first: each millisecond
// tick of SysTick, then the crystal, in a few reads a millisecond rather than thousands.
TEST_F(HostCorePollTest, RoundOfTwoRegistersSkipsToTheFirstThatCanChange) {
    struct Case {
        bool crystal;
        int limit_ms;
        int ms;  // ticks counted by the end
    };
    for (const Case c : {Case{true, 1000, 2}, Case{false, 50, 50}}) {
        SCOPED_TRACE(c.crystal);
        chip.rcc.set_crystal_ok(c.crystal);
        g_ms = 0;
        g_limit_ms = c.limit_ms;
        RCC->CR &= ~RCC_CR_HSEON;
        start_millisecond_ticks();
        const Time ticking = chip.now();
        RCC->CR |= RCC_CR_HSEON;
        const Time on = chip.now();
        const uint64_t accesses = core.accesses();
        ASSERT_TRUE(core.run(wait_hse_counting_ms, on + 1 * vchip::kS));
        EXPECT_EQ(g_ms, c.ms);
        const Time end = c.crystal ? on + vchip::Rcc::kHseStartup : ticking + c.ms * kMs;
        EXPECT_GE(chip.now(), end);
        EXPECT_LE(chip.now(), end + 1 * kUs);
        EXPECT_LE(core.accesses() - accesses, uint64_t(8 * c.ms + 8)) << "a spin, not a skip";
        systick()->CTRL = 0;
    }
}

// Up to four reads in a round, every one repeating its answer, make a poll; a write does not.
TEST_F(HostCorePollTest, RoundsOfUpToFourReadsSkipButAWriteInTheRoundDoesNot) {
    struct Case {
        void (*poll)();
        bool skips;
    };
    const Case cases[] = {{wait_hse, true},
                          {wait_hse_round_of_three, true},
                          {wait_hse_round_of_four, true},
                          {wait_hse_writing, false}};
    RCC->APB2ENR |= kIopcEn;  // port C: a register to read and write on the way
    for (const Case &c : cases) {
        RCC->CR &= ~RCC_CR_HSEON;
        RCC->CR |= RCC_CR_HSEON;
        const Time on = chip.now();
        const uint64_t accesses = core.accesses();
        ASSERT_TRUE(core.run(c.poll, on + 10 * kMs));
        EXPECT_NEAR(double(chip.now() - on), double(vchip::Rcc::kHseStartup), double(1 * kUs));
        // At 8 MHz an access costs half a microsecond: 4000 of them in a spin through 2 ms.
        if (c.skips) {
            EXPECT_LT(core.accesses() - accesses, 20u);
        } else {
            EXPECT_GT(core.accesses() - accesses, 3900u);
        }
    }
}

TEST_F(HostCorePollTest, InterruptRaisedDuringARoundSkipIsTakenOnTime) {
    NVIC_EnableIRQ(TIM2_IRQn);
    start_millisecond_ticks();
    RCC->CR |= RCC_CR_HSEON;
    raise_.schedule_at(chip.now() + 1500 * kUs);
    const Time raised = raise_.when();
    ASSERT_TRUE(core.run(wait_hse_counting_ms, 10 * kMs));
    EXPECT_NEAR(double(g_handled_at), double(raised), double(1 * kUs));
    EXPECT_EQ(g_ms, 2);
}

}  // namespace
