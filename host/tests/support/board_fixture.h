// A board built from a scenario, with the host core that runs firmware code on its chip.
#ifndef ORVANEL_TESTS_BOARD_FIXTURE_H
#define ORVANEL_TESTS_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "board/board.h"
#include "recorders.h"
#include "vchip/host_core.h"

// Each test calls build() itself, and must do so before using an accessor, since the pointers
// behind them start out null. Recorders are attached as part of build(), so they are in place
// before the test runs any code on the core.
class BoardTest : public ::testing::Test {
  protected:
    void build(const board::Scenario &scenario, uint64_t seed = 1) {
        // The old core goes first, because it was made on the chip of the board that the next line
        // destroys.
        core_.reset();
        board_ = std::make_unique<board::Board>(scenario, seed);
        core_ = std::make_unique<vchip::HostCore>(board_->chip());
        usart1_sent_ = std::make_unique<UsartRecorder>(chip().usart1);
        peer_log_ = std::make_unique<PeerRecorder>(board_->peer());
    }
    board::Board &board() { return *board_; }
    vchip::Chip &chip() { return board_->chip(); }
    vchip::HostCore &core() { return *core_; }
    const std::vector<vchip::UsartFrame> &usart1_sent() const { return usart1_sent_->frames; }
    const PeerRecorder &peer_log() const { return *peer_log_; }
    // Takes an absolute time: with the chip at 300, a t of 1000 idles for 700.
    void idle_until(vchip::Time t) { core_->idle_for(t - chip().now()); }

    void TearDown() override {
        // A test that never called build() has no chip to check.
        if (board_) {
            EXPECT_TRUE(chip().findings.empty()) << chip().findings.report();
        }
    }

  private:
    // Declared first so that it is destroyed last, after the core and recorders made from it.
    std::unique_ptr<board::Board> board_;
    std::unique_ptr<vchip::HostCore> core_;
    std::unique_ptr<UsartRecorder> usart1_sent_;
    std::unique_ptr<PeerRecorder> peer_log_;
};

#endif
