// The interrupt controller through its registers and the interface calls, and the host core
// taking its requests as the Cortex-M3 would: at the next access, by priority, never nesting
// equal levels, again after return while a level request stands.
#include <cstdio>
#include <ostream>
#include <string>

#include "fixture.h"
#include "stm32f10x.h"

using vchip::FindingKind;

namespace {
vchip::Chip *g_chip = nullptr;
std::string g_log;
int g_calls = 0;
int g_line_a = 0, g_line_b = 0;

// One register read. The conversion is what reads: a bare `(void)GPIOC->ODR` would read nothing.
void touch() {
    static_cast<void>(static_cast<uint32_t>(GPIOC->ODR));
}

class NvicTest : public VirtualChipTest {
  protected:
    void SetUp() override {
        g_chip = &chip;
        g_log.clear();
        g_calls = 0;
        RCC->APB2ENR |= 0x10;  // GPIOC: a register for handlers and foreground to touch
    }
};

TEST_F(NvicTest, EnableAndPendingBitsAreSetAndClearedOneByOne) {
    NVIC_EnableIRQ(USART1_IRQn);
    NVIC_EnableIRQ(TIM2_IRQn);
    const uint64_t accesses = core.accesses();
    NVIC_EnableIRQ(SysTick_IRQn);  // negative: not a line, nothing written
    EXPECT_EQ(core.accesses(), accesses);
    EXPECT_EQ(NVIC->ISER[0], 1u << 28);
    EXPECT_EQ(NVIC->ISER[1], 1u << 5) << "the zeros of the TIM2 write left line 37 enabled";
    EXPECT_EQ(NVIC->ICER[1], 1u << 5);
    NVIC->ICER[1] = 1u << 5;
    EXPECT_FALSE(chip.nvic.enabled(37));
    EXPECT_TRUE(chip.nvic.enabled(28));

    NVIC->ISPR[0] = 1u << 29;
    EXPECT_EQ(NVIC->ICPR[0], 1u << 29);
    EXPECT_TRUE(chip.nvic.pending(29));
    NVIC->ICPR[0] = 1u << 29;
    EXPECT_FALSE(chip.nvic.pending(29));
    NVIC->IABR[0] = ~0u;  // read-only
    EXPECT_EQ(NVIC->IABR[0], 0u);
}

TEST_F(NvicTest, PriorityIsTheUpperFourBitsOfTheByte) {
    struct Case {
        IRQn_Type irq;
        uint32_t priority;
        uint8_t byte;
    };
    const Case cases[] = {{USART1_IRQn, 0, 0x00}, {USART1_IRQn, 1, 0x10},
                          {TIM2_IRQn, 15, 0xF0},  {TIM3_IRQn, 16, 0x00},
                          {TIM4_IRQn, 17, 0x10},  {USBWakeUp_IRQn, 9, 0x90}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.irq) * 100 + int(c.priority));
        NVIC_SetPriority(c.irq, c.priority);
        EXPECT_EQ(NVIC->IP[c.irq], c.byte);
        EXPECT_EQ(chip.nvic.priority(c.irq), c.byte);
    }
    NVIC->IP[TIM2_IRQn] = 0xFF;
    EXPECT_EQ(NVIC->IP[TIM2_IRQn], 0xF0) << "the low four bits are not implemented";
    NVIC_SetPriority(SysTick_IRQn, 3);
    EXPECT_EQ(chip.scb.system_priority(15), 0x30);
    EXPECT_EQ(NVIC->IP[TIM3_IRQn], 0x00) << "a system priority is not a line's";
}

void count_then_drop_after_three() {
    if (++g_calls == 3) {
        g_chip->nvic.set_level(g_line_a, false);
    }
}

TEST_F(NvicTest, LevelRequestIsTakenAgainAfterReturnUntilItDrops) {
    g_line_a = TIM3_IRQn;
    core.set_handler(g_line_a, count_then_drop_after_three);
    NVIC_EnableIRQ(TIM3_IRQn);
    chip.nvic.set_level(g_line_a, true);
    touch();
    EXPECT_EQ(g_calls, 3);
    EXPECT_FALSE(chip.nvic.pending(g_line_a));
    touch();
    EXPECT_EQ(g_calls, 3);

    // A short pulse is latched: taken once though gone before the core looked.
    chip.nvic.set_level(g_line_a, true);
    chip.nvic.set_level(g_line_a, false);
    g_calls = 0;
    touch();
    EXPECT_EQ(g_calls, 1);
}

void write_marker() {
    g_chip->nvic.set_level(g_line_a, false);
    GPIOC->ODR = 0x1;
}

TEST_F(NvicTest, HandlerRunsAtTheNextAccessBeforeIt) {
    g_line_a = TIM4_IRQn;
    core.set_handler(g_line_a, write_marker);
    chip.nvic.set_level(g_line_a, true);
    EXPECT_EQ(GPIOC->ODR, 0u) << "a disabled line is not taken";
    NVIC_EnableIRQ(TIM4_IRQn);
    EXPECT_EQ(GPIOC->ODR, 1u) << "taken before the read that followed the enable";
    EXPECT_EQ(core.interrupts_taken(), 1u);
}

void handler_a() {
    g_log += "A(";
    g_chip->nvic.set_level(g_line_a, false);
    g_chip->nvic.set_level(g_line_b, true);
    touch();  // the access at which a more urgent B preempts
    g_log += ")A";
}
void handler_b() {
    g_log += "B(";
    g_chip->nvic.set_level(g_line_b, false);
    g_log += ")B";
}

TEST_F(NvicTest, OnlyAMoreUrgentLevelPreempts) {
    struct Case {
        uint32_t priority_a, priority_b;
        const char *order;
    };
    const Case cases[] = {{1, 1, "A()AB()B"}, {2, 1, "A(B()B)A"}, {1, 2, "A()AB()B"}};
    // B on a lower line number than A, so that equal priorities cannot be told apart by number.
    g_line_a = TIM3_IRQn;
    g_line_b = TIM2_IRQn;
    core.set_handler(g_line_a, handler_a);
    core.set_handler(g_line_b, handler_b);
    NVIC_EnableIRQ(TIM3_IRQn);
    NVIC_EnableIRQ(TIM2_IRQn);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        NVIC_SetPriority(TIM3_IRQn, c.priority_a);
        NVIC_SetPriority(TIM2_IRQn, c.priority_b);
        g_log.clear();
        chip.nvic.set_level(g_line_a, true);
        touch();
        EXPECT_EQ(g_log, c.order);
    }
}

TEST_F(NvicTest, LineWithoutHandlerHaltsTheFirmware) {
    NVIC_EnableIRQ(RCC_IRQn);
    NVIC->ISPR[0] = 1u << RCC_IRQn;
    EXPECT_THROW(touch(), vchip::FirmwareHalted);
    ASSERT_EQ(chip.findings.all().size(), 1u);
    EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::UnexpectedInterrupt);
    chip.findings = {};
}

// ARMv7-M ARM B1.5.4, PM0056 4.4.5: PRIGROUP n leaves bits [7:n+1] of the priority byte to the
// group priority, which alone decides preemption. With four bits implemented on this chip,
// PRIGROUP 0 to 3 all give the whole of them to the group, and 7 leaves none: nothing preempts.
struct GroupingCase {
    uint32_t prigroup;
    uint8_t a, b;  // priority bytes: B arrives while A's handler runs
    bool preempts;
};

std::ostream &operator<<(std::ostream &os, const GroupingCase &c) {
    return os << "PRIGROUP " << c.prigroup << ", A 0x" << std::hex << int(c.a) << ", B 0x"
              << int(c.b);
}

class NvicGroupingTest : public NvicTest, public ::testing::WithParamInterface<GroupingCase> {};

TEST_P(NvicGroupingTest, OnlyAMoreUrgentGroupPreempts) {
    const GroupingCase &c = GetParam();
    SCB->AIRCR = 0x05FA0000u | (c.prigroup << 8);
    g_line_a = TIM3_IRQn;
    g_line_b = TIM2_IRQn;
    core.set_handler(g_line_a, handler_a);
    core.set_handler(g_line_b, handler_b);
    NVIC->IP[TIM3_IRQn] = c.a;
    NVIC->IP[TIM2_IRQn] = c.b;
    NVIC_EnableIRQ(TIM3_IRQn);
    NVIC_EnableIRQ(TIM2_IRQn);
    chip.nvic.set_level(g_line_a, true);
    touch();
    EXPECT_EQ(g_log, c.preempts ? "A(B()B)A" : "A()AB()B");
}

INSTANTIATE_TEST_SUITE_P(
    Prigroup, NvicGroupingTest,
    ::testing::Values(GroupingCase{0, 0x50, 0x40, true}, GroupingCase{0, 0x40, 0x50, false},
                      GroupingCase{1, 0x50, 0x40, true}, GroupingCase{2, 0x50, 0x40, true},
                      GroupingCase{3, 0x50, 0x40, true}, GroupingCase{3, 0x40, 0x40, false},
                      GroupingCase{4, 0x50, 0x40, false}, GroupingCase{4, 0x60, 0x40, true},
                      GroupingCase{5, 0x60, 0x40, false}, GroupingCase{5, 0xC0, 0x40, true},
                      GroupingCase{6, 0x70, 0x40, false}, GroupingCase{6, 0x80, 0x40, true},
                      GroupingCase{7, 0xF0, 0x00, false}, GroupingCase{7, 0x80, 0x70, false}),
    [](const auto &info) {
        const GroupingCase &c = info.param;
        char name[32];
        std::snprintf(name, sizeof name, "Prigroup%u_A%02X_B%02X", c.prigroup, c.a, c.b);
        return std::string(name);
    });

void log_tim2() {
    g_log += "2";
    g_chip->nvic.set_level(TIM2_IRQn, false);
}
void log_tim3() {
    g_log += "3";
    g_chip->nvic.set_level(TIM3_IRQn, false);
}
void log_tim4() {
    g_log += "4";
    g_chip->nvic.set_level(TIM4_IRQn, false);
}

// Among requests pending together the whole priority, group then subpriority, picks the first
// taken, and the lowest line number breaks a tie; none of them preempts another of its group.
TEST_F(NvicTest, PendingRequestsAreTakenBySubpriorityThenNumber) {
    struct Case {
        uint32_t prigroup;
        uint8_t tim2, tim3, tim4;
        const char *order;
    };
    const Case cases[] = {
        {4, 0x50, 0x40, 0x60, "324"},  // 2 and 3 share a group: subpriority first
        {4, 0x40, 0x40, 0x40, "234"},  // all equal: by number
        {3, 0x50, 0x40, 0x60, "324"},
        {7, 0x30, 0x20, 0x10, "432"},  // no groups at all, still ordered
        {5, 0x70, 0x70, 0x00, "423"},
    };
    core.set_handler(TIM2_IRQn, log_tim2);
    core.set_handler(TIM3_IRQn, log_tim3);
    core.set_handler(TIM4_IRQn, log_tim4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        SCB->AIRCR = 0x05FA0000u | (c.prigroup << 8);
        NVIC->IP[TIM2_IRQn] = c.tim2;
        NVIC->IP[TIM3_IRQn] = c.tim3;
        NVIC->IP[TIM4_IRQn] = c.tim4;
        for (int line : {TIM2_IRQn, TIM3_IRQn, TIM4_IRQn})
            chip.nvic.set_level(line, true);
        g_log.clear();
        NVIC->ISER[0] = 0x7u << TIM2_IRQn;  // all three at once
        touch();
        EXPECT_EQ(g_log, c.order);
        NVIC->ICER[0] = 0x7u << TIM2_IRQn;
    }
}

uint32_t g_icsr_outer = 0, g_icsr_inner = 0;
void icsr_inner() {
    g_icsr_inner = SCB->ICSR;
    g_chip->nvic.set_level(TIM2_IRQn, false);
}
void icsr_outer() {
    g_chip->nvic.set_level(TIM3_IRQn, false);
    g_chip->nvic.set_level(TIM4_IRQn, true);  // less urgent: waits
    g_icsr_outer = SCB->ICSR;
    g_chip->nvic.set_level(TIM2_IRQn, true);  // more urgent: preempts at the next access
    touch();
}
void drop_tim4() {
    g_chip->nvic.set_level(TIM4_IRQn, false);
}

// ICSR (ARMv7-M ARM B3.2.4): VECTACTIVE the exception being handled, RETTOBASE whether it is
// the only one active, VECTPENDING the most urgent pending one, ISRPENDING any line pending.
TEST_F(NvicTest, IcsrShowsTheRunningAndThePendingException) {
    core.set_handler(TIM2_IRQn, icsr_inner);
    core.set_handler(TIM3_IRQn, icsr_outer);
    core.set_handler(TIM4_IRQn, drop_tim4);
    NVIC->IP[TIM2_IRQn] = 0x10;
    NVIC->IP[TIM3_IRQn] = 0x40;
    NVIC->IP[TIM4_IRQn] = 0x80;
    NVIC->ISER[0] = 0x7u << TIM2_IRQn;
    EXPECT_EQ(SCB->ICSR & 0x7FF9FF, 1u << 11) << "thread mode, nothing pending";
    chip.nvic.set_level(TIM3_IRQn, true);
    touch();
    EXPECT_EQ(g_icsr_outer & 0x1FF, 16u + TIM3_IRQn);
    EXPECT_NE(g_icsr_outer & (1u << 11), 0u) << "the only one active";
    EXPECT_EQ((g_icsr_outer >> 12) & 0x1FF, 16u + TIM4_IRQn);
    EXPECT_NE(g_icsr_outer & (1u << 22), 0u);
    EXPECT_EQ(g_icsr_inner & 0x1FF, 16u + TIM2_IRQn);
    EXPECT_EQ(g_icsr_inner & (1u << 11), 0u) << "TIM3's handler is under it";
    EXPECT_EQ((g_icsr_inner >> 12) & 0x1FF, 16u + TIM4_IRQn);
    EXPECT_EQ(SCB->ICSR & 0x7FF9FF, 1u << 11) << "all done";
}

TEST_F(NvicTest, AircrTakesPrigroupOnlyWithItsKey) {
    EXPECT_EQ(SCB->AIRCR, 0xFA050000u) << "VECTKEYSTAT reads 0xFA05, little-endian, PRIGROUP 0";
    SCB->AIRCR = 0x05FA0500;
    EXPECT_EQ(SCB->AIRCR, 0xFA050500u);
    SCB->AIRCR = 0x12340300;  // a wrong key: ignored
    EXPECT_EQ(SCB->AIRCR, 0xFA050500u);
    // Without the key, the grouping stays as it was: 0x50 and 0x40 share group 0x40.
    g_line_a = TIM3_IRQn;
    g_line_b = TIM2_IRQn;
    core.set_handler(g_line_a, handler_a);
    core.set_handler(g_line_b, handler_b);
    NVIC->IP[TIM3_IRQn] = 0x50;
    NVIC->IP[TIM2_IRQn] = 0x40;
    NVIC->ISER[0] = 0x3u << TIM2_IRQn;
    chip.nvic.set_level(g_line_a, true);
    touch();
    EXPECT_EQ(g_log, "A()AB()B");
}

}  // namespace
