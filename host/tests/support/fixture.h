// A fresh virtual chip with the host core that runs firmware code on it.
#ifndef ORVANEL_TESTS_FIXTURE_H
#define ORVANEL_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include "vchip/chip.h"
#include "vchip/host_core.h"
#include "recorders.h"

class VirtualChipTest : public ::testing::Test {
  protected:
    vchip::Chip chip;
    vchip::HostCore core{chip};
    UsartRecorder usart1_sent{chip.usart1};
    SpiRecorder spi1_frames{chip.spi1}, spi2_frames{chip.spi2};

    // The firmware must never give the chip cause for a finding.
    void TearDown() override { EXPECT_TRUE(chip.findings.empty()) << chip.findings.report(); }
};

#endif
