// A real board judged from a logic analyser's capture by the campaign's invariants: the wires
// decoded (quadrature and index, the link both ways, the accelerometer's SPI words, the servo's
// and the motor's PWM, the motor's direction) and fed to the campaign's judge in time order.
#ifndef CHECK_BENCH_CHECK_H
#define CHECK_BENCH_CHECK_H

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/verdict.h"

namespace check {

// A channel map or a choice of invariants that does not fit the capture.
class MapError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The board's pins a capture may hold, as the firmware wires them.
extern const char *const kPins[12];
constexpr uint64_t kLeastRateHz = 1'000'000;

struct CheckOptions {
    std::map<std::string, std::string> channel_pin;  // a capture channel's name to its pin
    std::vector<std::string> invariants;             // chosen; empty: all the capture allows
    std::optional<double> battery_v;                 // the battery's voltage, as measured
    double battery_tolerance_v = 0.3;
};

struct CheckReport {
    campaign::Verdict verdict;  // held, or the first invariant broken
    std::string capture;
    uint64_t rate_hz = 0;
    double duration_s = 0;
    std::map<std::string, std::string> pins;     // pin to the channel read for it
    std::vector<std::string> judged;             // invariants judged
    std::map<std::string, std::string> skipped;  // invariant to why
    std::vector<std::string> tolerances;         // what the sample rate allows, in words
    std::string battery;                         // how the battery lines were judged
    bool joined_late = false;                    // the capture started after homing
    uint64_t first_pass = 0;                     // then: the first pass judged
    double first_pass_s = 0;
    uint64_t passes = 0, sent = 0, received = 0;
    // Wires that never rest while the loop runs (the link's TX, the servo, the chip select and
    // the clock) but fell silent long before the end: a probe come off, or a board that stopped.
    std::map<std::string, double> silent_from_s;
};

// Reads a channel map file: a JSON object of channel names to pins. Throws MapError.
std::map<std::string, std::string> load_channel_map(const std::string &path);

// Judges the capture. Throws CaptureError for a file that cannot be read, MapError for a map or
// choice that does not fit it.
CheckReport check_capture(const std::string &path, const CheckOptions &options);

}  // namespace check

#endif
