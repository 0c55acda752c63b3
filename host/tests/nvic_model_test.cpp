// The interrupt controller through its registers and the interface calls, and the host core
// taking its requests as the Cortex-M3 would: at the next access, by priority, never nesting
// equal levels, again after return while a level request stands.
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

}  // namespace
