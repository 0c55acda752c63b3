// The live view's side of the run: an observer of the board that samples it for the page, and a
// controller that applies the browsers' controls to the board between events, at the pace asked
// for. Everything here runs on the simulation's thread; the server is reached through its queue.
#ifndef BOATSIM_LIVE_VIEW_H
#define BOATSIM_LIVE_VIEW_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "board/board.h"
#include "firmware_runner.h"
#include "live_server.h"

namespace boatsim::live {

// Link bytes as a terminal shows them, in UTF-8: line ends and tabs kept, a carriage return
// dropped (the line feed follows), other control bytes as U+FFFD, bytes above 127 as Latin-1.
std::string terminal_text(uint8_t byte);

struct Sample {
    double t_s, vane_deg, sail_deg, moy, heel_deg, motor_pct;  // motor signed by its direction
    double heading_deg;                                        // 0 without a world
};

// One frame for the page: the present state, the samples and link text since the last. In a
// world run, `vane_index_awa_deg` is where the vane stands on the hull at its index.
std::string frame_json(const board::Observation &o, double sail_from_pulse_deg, bool released,
                       bool paused, double speed, const std::deque<Sample> &samples,
                       const std::string &text, double vane_index_awa_deg = 0);

// A control for the world's wind: in a world run "wind" sets the true wind's direction,
// "wind_mps" its speed, "gust" adds a gust, and "heel" is refused (the world heels the boat).
// Applied to the board's world, or why not (a world's control in a run without one, a wind the
// world cannot step). Every other control, and "wind" and "heel" on a bench, pass untouched.
std::optional<std::string> apply_to_world(board::Board &board, const Control &c);

class LiveView {
  public:
    // `speed`: simulated seconds per wall second, 0 for as fast as it goes.
    LiveView(board::Board &board, FirmwareRunner &firmware, LiveServer &server, double speed);
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;
    bool reset_requested() const { return reset_; }

  private:
    using Clock = std::chrono::steady_clock;
    void poll();
    void apply(const Control &c);
    void take_controls();
    void steer();
    void hold();  // while paused
    void publish();
    void pace();
    void sample();
    bool stopping();

    board::Board &board_;
    FirmwareRunner &firmware_;
    LiveServer &server_;
    double speed_;
    bool paused_ = false, stepping_ = false, reset_ = false;
    vchip::Time step_from_ = 0;
    vchip::Time line_start_ = vchip::kNever;  // of the boat's line being received, if any
    // The steering byte still to go: it waits while the link has a character waiting to start,
    // and the next control takes its place (a paused run's link does not move at all).
    std::optional<uint8_t> steering_;
    std::deque<Sample> samples_;
    std::string text_;
    Clock::time_point next_frame_;
    // Pacing: the wall-clock time at which the run was at anchor_sim_.
    Clock::time_point anchor_wall_;
    vchip::Time anchor_sim_ = 0;
    vchip::Event poll_, sample_;
};

}  // namespace boatsim::live

#endif
