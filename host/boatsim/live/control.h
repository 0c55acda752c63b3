// What a browser may ask of the live run: a steering byte, an input taken over by a slider, or the
// run paused, resumed, stepped or reset. Small JSON messages, checked here before the run sees
// them.
#ifndef BOATSIM_LIVE_CONTROL_H
#define BOATSIM_LIVE_CONTROL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace boatsim::live {

enum class ControlKind { Steer, Wind, WindSpeed, Gust, Heel, Battery, Pause, Resume, Step, Reset };

struct Control {
    ControlKind kind;
    double value = 0;  // the byte (-128..127), degrees or volts; 0 for the others
};

// Longer messages are no control the page sends: refused before they are parsed.
constexpr size_t kMaxControlBytes = 256;

// The control a message asks for, or none with the reason in `why`.
std::optional<Control> parse_control(std::string_view text, std::string &why);

}  // namespace boatsim::live

#endif
