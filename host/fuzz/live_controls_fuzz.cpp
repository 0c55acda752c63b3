// The live view's control messages on any bytes: a control within its range, or none with a
// reason. A control taken is applied to a board as the run would apply it, so that a value the
// models cannot follow is found here too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using boatsim::live::ControlKind;
    std::string why;
    const auto c = boatsim::live::parse_control(
        std::string_view(reinterpret_cast<const char *>(data), size), why);
    if (!c) {
        if (why.empty())
            std::abort();
        return 0;
    }
    if (!std::isfinite(c->value) || size > boatsim::live::kMaxControlBytes)
        std::abort();
    static board::Board b(board::Scenario{}, 1);
    const vchip::Time far = vchip::kMaxTime;
    switch (c->kind) {
        case ControlKind::Steer:
            if (c->value < -128 || c->value > 127 || c->value != std::floor(c->value))
                std::abort();
            break;
        case ControlKind::Wind:
            b.take_over(board::Input::Vane, c->value);
            if (b.scenario().vane_deg.at(far) != c->value)
                std::abort();
            break;
        case ControlKind::Heel:
            b.take_over(board::Input::Heel, c->value);
            if (b.scenario().heel_deg.at(far) != c->value)
                std::abort();
            break;
        case ControlKind::Battery:
            b.take_over(board::Input::Battery, c->value);
            if (b.scenario().battery_v.at(far) != c->value)
                std::abort();
            break;
        default:
            break;
    }
    return 0;
}
