#include "fixture.h"
#include "stm32f10x.h"

using vchip::FindingKind;

TEST_F(VirtualChipTest, GpioWritesNeedThePortClock) {
    GPIOA->ODR = 0x1;
    ASSERT_EQ(chip.findings.all().size(), 1u);
    EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::UnclockedWrite);
    EXPECT_EQ(chip.gpioa.odr(), 0u);
    RCC->APB2ENR |= 0x4;
    GPIOA->ODR = 0x1;
    EXPECT_EQ(chip.gpioa.odr(), 1u);
    chip.findings = {};
}
