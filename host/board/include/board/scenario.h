// What happens around the boat in a run: the vane's angle, the heel and the battery voltage as
// piecewise-linear functions of time, the bytes the remote peer sends, and the hardware's state.
#ifndef BOARD_SCENARIO_H
#define BOARD_SCENARIO_H

#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vchip/time.h"
#include "world/params.h"
#include "world/wind.h"

namespace board {

// The first picosecond at or after `s` seconds: a curve's point, a crossing solved on it, a
// burst's time or the end of a run has been reached by then. The one rounding from seconds to
// simulated time, shared by the loader and every model, so that an instant compared against
// another is rounded alike on both sides. 0 for anything not above 0, kNever past 2^64 ps.
vchip::Time time_at_or_after(double s);

// The latest time a scenario may name and the longest run, in seconds.
constexpr double kMaxSeconds = static_cast<double>(vchip::kMaxTime / vchip::kS);
// Bound on a curve's values: a vane angle of that many degrees still has its count resolved to
// a few thousandths in a double, and differences between values stay finite.
constexpr double kMaxCurveValue = 1e12;
// A scenario file is refused above this size, before it is parsed.
constexpr uint64_t kMaxScenarioBytes = uint64_t{64} << 20;

// Linear between its points, constant before the first and after the last. Evaluated at
// simulated instants: each point's time is rounded once, by time_at_or_after, so a model that
// waits for a point finds the curve there when it wakes.
class Curve {
  public:
    Curve() = default;
    explicit Curve(std::vector<std::pair<double, double>> points);
    // From v0 at t0 to v1 at t1 (t1 >= t0), then v1 on: points given as instants, not rounded.
    static Curve ramp(vchip::Time t0, double v0, vchip::Time t1, double v1);
    // The value at `t`: where the curve jumps at `t`, the value before the jump.
    double at(vchip::Time t) const;
    // The value just after `t`: where the curve jumps at `t`, the value it jumps to.
    double settled(vchip::Time t) const;
    // Seconds would be cut to a whole picosecond count without a word: instants only.
    double at(double) const = delete;
    double settled(double) const = delete;
    const std::vector<std::pair<double, double>> &points() const { return points_; }
    // points()[k] is reached at instants()[k].
    const std::vector<vchip::Time> &instants() const { return instants_; }

  private:
    double between(size_t k, vchip::Time t) const;  // on the segment from point k to k + 1
    double on_segment_ending(std::vector<vchip::Time>::const_iterator end, vchip::Time t) const;

    std::vector<std::pair<double, double>> points_;
    std::vector<vchip::Time> instants_;
};

// How the peer spoils the characters of a burst on the wire.
enum class LineFault : uint8_t {
    None,
    Framing,  // each byte with its stop bit low
    Noise,    // a short glitch inside a data bit, so that the receiver's samples disagree
};

// Bytes the peer sends from `t_s` on, or, when `break_chars` is not 0, a break: the line held low
// for that many character times (start, data and stop bits) and no bytes.
struct SerialBurst {
    double t_s;
    std::vector<uint8_t> bytes;
    LineFault fault = LineFault::None;
    uint32_t break_chars = 0;
};

// The longest break a scenario may ask for, in character times: about 17 minutes at 9600 baud.
constexpr uint32_t kMaxBreakChars = 1000000;
// The peer's bit rate: what a USART can be set to, from 300 bit/s to 4.5 Mbit/s.
constexpr double kMinPeerBaud = 300, kMaxPeerBaud = 4.5e6;

// The world around the boat, when the scenario has one: the true wind's curves (seconds,
// value), its gusts, and the boat's settings.
struct WorldSetup {
    world::Params params;
    std::vector<std::pair<double, double>> wind_from_deg{{0.0, 45.0}};
    std::vector<std::pair<double, double>> wind_mps{{0.0, 5.0}};
    std::vector<world::Gust> gusts;
};

// Most gusts a world may have, and most numbers in its object (the curves' included).
constexpr size_t kMaxGusts = 10000;
constexpr size_t kMaxWorldValues = 1000000;

struct Scenario {
    double duration_s = 10.0;
    Curve vane_deg{{{0.0, 0.0}}};  // from the index position, positive counting up
    Curve heel_deg{{{0.0, 0.0}}};
    Curve battery_v{{{0.0, 12.6}}};
    std::vector<SerialBurst> serial_in;
    double peer_baud = 9600;  // the peer's own bit rate, in both directions
    double accel_noise_counts = 0.0;
    bool accelerometer_present = true;
    bool crystal_ok = true;
    // HSEON to HSERDY: the STM32F103 datasheet's typical tSU(HSE) for an 8 MHz crystal.
    double crystal_startup_ms = 2.0;
    // SRAM as the image finds it at reset: arbitrary contents from the run's seed, as a board's
    // SRAM powers up, or all zeros. The host build's statics start zeroed either way.
    bool sram_random_at_reset = true;
    // The low-speed internal oscillator that clocks the independent watchdog: the STM32F103
    // datasheet's 40 kHz typical, anywhere from 30 to 60 kHz on a real part.
    double lsi_hz = 40000;
    // The vane's index line: open-collector pulls low away from the index and lets go at it, so
    // the pin then reads what its pull gives; push-pull drives it high there.
    bool index_open_collector = true;
    // With a world, the vane and the heel are the world's: no curve of the scenario drives them.
    std::optional<WorldSetup> world;
};

// Bad input: the message names the source, the place in it and what was expected.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

Scenario parse_scenario(const std::string &text, const std::string &source);
Scenario load_scenario(const std::string &path);
// The same from a stream (standard input), named `source` in its errors.
Scenario read_scenario(std::istream &in, const std::string &source);
// Their text, read as they read it, for parse_scenario (and for whoever needs the very bytes).
std::string load_scenario_text(const std::string &path);
std::string read_scenario_text(std::istream &in, const std::string &source);
// About ten seconds that show everything the boat does.
Scenario demo_scenario();
// A quiet boat for a terminal on its link: it homes at once, then the wind holds on the beam; no
// scripted bytes, and it sails until stopped (the longest run there is).
Scenario pty_scenario();

}  // namespace board

#endif
