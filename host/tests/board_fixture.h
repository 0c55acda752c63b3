// A board built from a scenario, with the host core that runs firmware code on its chip.
#ifndef ORVANEL_TESTS_BOARD_FIXTURE_H
#define ORVANEL_TESTS_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "board/board.h"
#include "vchip/host_core.h"

// Gives a gtest case one simulated board and one core over that board's chip. Both are made by
// build(), which must run before the accessors, as these dereference the pointers unchecked.
// TearDown fails a test whose chip ended with findings.
class BoardTest : public ::testing::Test {
  protected:
    void build(const board::Scenario &scenario, uint64_t seed = 1) {
        // The old core goes first, because it was made over the chip of the board about to be
        // replaced.
        core_.reset();
        board_ = std::make_unique<board::Board>(scenario, seed);
        core_ = std::make_unique<vchip::HostCore>(board_->chip());
    }
    board::Board &board() { return *board_; }
    vchip::Chip &chip() { return board_->chip(); }
    vchip::HostCore &core() { return *core_; }
    void idle_until(vchip::Time t) { core_->idle_for(t - chip().now()); }

    void TearDown() override {
        if (board_) {
            EXPECT_TRUE(chip().findings.empty()) << chip().findings.report();
        }
    }

  private:
    std::unique_ptr<board::Board> board_;
    std::unique_ptr<vchip::HostCore> core_;
};

#endif
