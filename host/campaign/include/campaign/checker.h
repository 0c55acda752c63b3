// The boat's invariants, judged from what can be seen from outside the firmware: the characters
// the USART sends and receives, the servo's pulses on PB8, the motor's PB0 and PB5, the words the
// accelerometer hands out over SPI, the vane's and the battery's models and the chip's findings.
// Where the moment the firmware looked at something cannot be seen, the checker takes the window
// of moments the pass structure on the link and the bus leaves open, and accepts exactly what
// the law gives over it.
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
#include "campaign/run_checked.h"

namespace campaign {

class Checker {
  public:
    explicit Checker(board::Board &board);
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    // What only the end of the run can tell: findings, a link that fell silent, the last command.
    void finish();
    // The earliest violation seen so far.
    const std::optional<Verdict> &violation() const { return violation_; }
    const std::string &link_bytes() const { return link_bytes_; }

  private:
    // Duty cycles in whole percent as a set, one bit each; bit 0 is no pulse at all.
    using DutySet = uint16_t;
    // One pass of the loop, known from its accelerometer burst.
    struct Pass {
        vchip::Time vane_from = 0;  // the wind is read between this and cs_fall
        vchip::Time cs_fall = 0, cs_rise = 0;
        vchip::Time line_start = vchip::kNever;  // its battery line's first character
        DutySet wind = 0;                        // what the wind gives
        DutySet duties = 0;  // what the servo is given: the wind's, or the release
        uint32_t average = 0;
        bool release = false;
        int wind_lo = 0, wind_hi = 0;
    };
    static constexpr size_t kPassesKept = 8;
    // A steering command as the motor shows it; kNoCommand is the state before any.
    static constexpr int kNoCommand = 1000;

    void fail(const char *invariant, vchip::Time t, std::string seen, std::string expected);

    // Link.
    void transmitted(const vchip::UsartFrame &frame);
    void line_char(vchip::Time t, uint8_t byte);
    void line_started(vchip::Time t);
    void line_value(vchip::Time t, uint64_t value);
    std::string expected_values() const;

    // Passes, from the accelerometer's chip select and frames.
    void chip_select(bool level);
    void spi_frame(const vchip::SpiFrame &frame);
    void pass_done(vchip::Time cs_fall, vchip::Time cs_rise, uint16_t z);
    const Pass *pass(uint64_t number) const;  // 1-based, if still kept

    // Vane: the count range the pins showed from `from` to `to`, at `at_from` and `at_to` then.
    void vane_range(vchip::Time from, long at_from, vchip::Time to, long at_to, long &lo, long &hi);

    // Servo.
    void servo_edge(bool level);
    void servo_period(vchip::Time rise, vchip::Time fall, vchip::Time next_rise);

    // World: the boat's heel and heading, from the world's own state at each of its steps.
    void world_step();
    void check_turn(vchip::Time now, double heading_deg);

    // Motor.
    void received(const vchip::Usart::Received &r);
    void settle_motor();
    void check_motor(const char *when);

    board::Board &board_;
    vchip::Chip &chip_;
    std::optional<Verdict> violation_;
    std::string link_bytes_;

    // Homing: the vane's index and the count range the firmware may have zeroed at.
    vchip::Time index_rise_ = vchip::kNever;
    long index_rise_position_ = 0;
    bool homed_ = false;
    long home_lo_ = 0, home_hi_ = 0;
    size_t vane_vertex_ = 0;  // the vane curve's next point not yet looked at

    // Link.
    enum class LinkState { Greeting, Prefix, Digits, Cr, Lf, Broken };
    LinkState link_state_ = LinkState::Greeting;
    size_t text_pos_ = 0;
    uint64_t value_ = 0;
    int digits_ = 0;
    uint64_t lines_started_ = 0, lines_ended_ = 0;  // ended: its CR has gone out
    std::vector<int> line_expected_;                // the values the line may carry
    vchip::Time line_start_ = 0;
    vchip::Time greeting_end_ = vchip::kNever;
    vchip::Time last_tx_start_ = vchip::kNever, last_tx_end_ = 0, last_tx_length_ = 0;
    long position_at_last_tx_ = 0;
    // The receive callback is installed between the greeting's last character entering the
    // transmitter and the accelerometer's set-up.
    vchip::Time install_lo_ = vchip::kNever, install_hi_ = vchip::kNever;

    // Passes.
    bool cs_low_ = false;
    vchip::Time cs_fall_ = 0, last_cs_rise_ = vchip::kNever;
    long position_at_cs_fall_ = 0, position_at_last_cs_rise_ = 0;
    vchip::Time vane_from_ = 0;  // where the vane window of the pass in progress starts
    long position_at_vane_from_ = 0;
    int frames_ = 0;
    uint8_t command_ = 0;
    std::array<uint8_t, 6> data_{};
    uint64_t passes_ = 0;
    std::array<Pass, kPassesKept> kept_{};
    std::array<uint32_t, 10> window_{};
    size_t window_next_ = 0;
    // PA2's voltage before each change, for the battery reading's window.
    std::deque<std::pair<vchip::Time, double>> volt_changes_;

    // Servo.
    vchip::Time servo_rise_ = vchip::kNever, servo_fall_ = vchip::kNever;

    // Motor: the commands it may show now, and a byte whose stop bit is still going.
    std::vector<int> motor_allowed_{kNoCommand};
    struct InFlight {
        vchip::Time settles;  // its stop bit's end
        int command;
        bool surely_taken;
    };
    std::optional<InFlight> in_flight_;
    bool motor_check_due_ = false;
    vchip::Time command_since_ = 0;  // since when motor_allowed_ has stood as it is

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
