// What a browser may ask of the live run: a steering byte, an input taken over by a slider, the
// true wind set or a gust added in a world run, or the run paused, resumed, stepped or reset.
// Small JSON messages, {"type": ...} with a "value" for those that take one and nothing else,
// checked here before the run sees them.
#ifndef BOATSIM_LIVE_CONTROL_H
#define BOATSIM_LIVE_CONTROL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boatsim::live {

enum class ControlKind {
    Steer,
    Wind,
    Heel,
    Battery,
    WindSpeed,  // the true wind's speed, m/s (a world run; "wind" sets its direction there)
    Gust,       // (a world run)
    Pause,
    Resume,
    Step,
    Reset
};

struct Control {
    ControlKind kind;
    double value = 0;  // the byte (-128..127), degrees, m/s or volts; 0 for the others
};

// Longer messages are no control the page sends: refused before they are parsed.
constexpr size_t kMaxControlBytes = 256;

// The control a message asks for, or none with the reason in `why`.
std::optional<Control> parse_control(std::string_view text, std::string &why);

// The controls received and not yet taken by the run. A slider's control takes the place of one
// of its kind still waiting (the last value wins), as does a pause or a resume after either, and
// a reset after a reset; the buttons' others wait in order. So however fast they come, the
// queue holds a few of each, and what goes past `kMostQueued` is dropped.
class ControlQueue {
  public:
    static constexpr size_t kMostQueued = 64;
    // False when the control was dropped.
    bool push(const Control &c);
    std::vector<Control> take();
    bool empty() const { return waiting_.empty(); }
    size_t size() const { return waiting_.size(); }

  private:
    std::vector<Control> waiting_;
};

}  // namespace boatsim::live

#endif
