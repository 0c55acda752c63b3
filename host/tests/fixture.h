// A fresh virtual chip with the host core that runs firmware code on it.
#ifndef ORVANEL_TESTS_FIXTURE_H
#define ORVANEL_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include "vchip/chip.h"
#include "vchip/host_core.h"

class VirtualChipTest : public ::testing::Test {
  protected:
    vchip::Chip chip;
    vchip::HostCore core{chip};

    // The firmware must never give the chip cause for a finding.
    void TearDown() override { EXPECT_TRUE(chip.findings.empty()) << chip.findings.report(); }
};

#endif
