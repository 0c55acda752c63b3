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

// A firmware erring on every pass keeps the first findings and counts the rest, so a long run's
// memory stays flat.
TEST_F(VirtualChipTest, FindingsPastTheFirstHundredAreOnlyCounted) {
    const size_t writes = 2 * vchip::Findings::kKept + 7;
    for (size_t k = 0; k < writes; ++k)
        GPIOA->ODR = static_cast<uint32_t>(k);
    ASSERT_EQ(chip.findings.all().size(), vchip::Findings::kKept);
    EXPECT_EQ(chip.findings.not_kept(), writes - vchip::Findings::kKept);
    const std::string report = chip.findings.report();
    EXPECT_NE(report.find("and " + std::to_string(writes - vchip::Findings::kKept) +
                          " more after these\n"),
              std::string::npos)
        << report;
    chip.findings = {};
}
