// The host core's answer to polling: a read that keeps giving the same value skips to when the
// value can change, an endless poll ends the run at its deadline, and neither may delay an
// interrupt raised on the way.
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

}  // namespace
