// The boat's invariants on the virtual board, judged from what can be seen from outside the
// firmware: the characters the USART sends and receives, the servo's pulses on PB8, the motor's
// PB0 and PB5, the words the accelerometer hands out over SPI, the vane's and the battery's
// models and the chip's findings. The judge holds the link, servo and motor invariants; this
// feeds it from the chip and adds what only the models know: findings, the world's capsize and
// turn.
#ifndef CAMPAIGN_CHECKER_H
#define CAMPAIGN_CHECKER_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "campaign/judge.h"
#include "campaign/run_checked.h"

namespace campaign {

class Checker : private JudgeProbes {
  public:
    explicit Checker(board::Board &board);
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    // What only the end of the run can tell: findings, a link that fell silent, the last command.
    void finish();
    // The earliest violation seen so far.
    const std::optional<Verdict> &violation() const { return judge_.violation(); }
    const std::string &link_bytes() const { return judge_.link_bytes(); }

  private:
    // What the judge asks, answered from the board's models.
    long vane_position() override;
    void vane_range(vchip::Time from, long at_from, vchip::Time to, long at_to, long &lo,
                    long &hi) override;
    std::optional<std::vector<int>> battery_values(vchip::Time cs_rise) override;
    bool servo_shows(vchip::Time rise, vchip::Time fall, vchip::Time next_rise,
                     uint32_t compare) override;
    bool motor_shows(bool direction, double duty_pct, double freq_hz) override;
    std::string motor_seen() override;
    double motor_hz() override;

    // World: the boat's heel and heading, from the world's own state at each of its steps.
    void world_step();
    void check_turn(vchip::Time now, double heading_deg);

    board::Board &board_;
    vchip::Chip &chip_;
    Judge judge_;
    size_t vane_vertex_ = 0;  // the vane curve's next point not yet looked at
    // PA2's voltage before each change, for the battery reading's window.
    std::deque<std::pair<vchip::Time, double>> volt_changes_;

    // World, in a world run: the vane's count at each step's boundary (its motion turns only
    // there), the heading a step ago, and the wind under which no capsize is allowed.
    std::optional<vchip::Event> world_tick_;
    std::deque<std::pair<vchip::Time, long>> vane_steps_;
    double last_heading_deg_ = 0;
    double design_wind_mps_ = 0, strongest_wind_mps_ = 0;
    vchip::Time settle_ = 0;  // the motor's and the hull's lags, settled
    bool capsize_judged_ = false;
};

}  // namespace campaign

#endif
