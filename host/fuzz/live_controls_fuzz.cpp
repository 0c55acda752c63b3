// The live view's control messages on any bytes: a control within its range, or none with a
// reason. A control taken is applied to a board as the run would apply it, so that a value the
// models cannot follow is found here too: the bench's inputs to a bench board, the wind's and the
// gust to a world board that sails on between messages.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "control.h"
#include "live_view.h"

namespace {
struct NoFirmware : board::FirmwareProbe {
    std::optional<int> wind_deg() const override { return std::nullopt; }
    std::optional<int> sail_deg() const override { return std::nullopt; }
    std::optional<uint32_t> moy() const override { return std::nullopt; }
};

board::Scenario world_scenario() {
    board::Scenario s;
    s.world = board::WorldSetup{};
    return s;
}

// The control on a world that has sailed on by a step since the last, then steps more: the wind's
// direction goes from where it stood towards the one set, or the control was refused with a
// reason; the wind stays within what the world holds, the vane and the heel finite.
void world_control(const boatsim::live::Control &c) {
    using boatsim::live::ControlKind;
    static board::Board w(world_scenario(), 1);
    vchip::Scheduler &s = w.chip().scheduler;
    const world::World &world = w.world()->world();
    s.advance_to(s.now() + board::WorldDrive::kStep);
    const double from = world.state().wind_from_deg;
    const auto refused = boatsim::live::apply_to_world(w, c);
    if (refused && refused->empty())
        std::abort();
    s.advance_to(s.now() + 3 * board::WorldDrive::kStep);
    const board::Observation o = w.observe(NoFirmware{});
    if (!std::isfinite(o.heel_deg) || !std::isfinite(o.vane_deg) ||
        !(world.state().wind_mps >= 0) || world.state().wind_mps > world::kMaxWindMps)
        std::abort();
    const double now = world.state().wind_from_deg, close = 1e-9 * (1.0 + std::fabs(c.value));
    if (c.kind == ControlKind::Wind &&
        (refused || now < std::min(from, c.value) - close || now > std::max(from, c.value) + close))
        std::abort();
}
}  // namespace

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
    if (c->kind == ControlKind::Wind || c->kind == ControlKind::Heel ||
        c->kind == ControlKind::WindSpeed || c->kind == ControlKind::Gust)
        world_control(*c);
    if (c->kind == ControlKind::WindSpeed || c->kind == ControlKind::Gust)
        return 0;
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
