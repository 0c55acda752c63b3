#include "board/wind_vane.h"

#include <cmath>

namespace board {

WindVane::WindVane(vchip::Chip &chip, const Curve &angle_deg, bool index_open_collector)
    : chip_(chip),
      angle_(angle_deg),
      index_open_collector_(index_open_collector),
      edge_(chip.scheduler, [this] { step(); }) {
    position_ = count_of(angle_.settled(vchip::to_seconds(chip_.now())));
    drive_pins();
    arm();
}

long WindVane::count_of(double deg) {
    return static_cast<long>(std::floor(deg * 4.0 + 0.5));
}

void WindVane::drive_pins() {
    const long phase = ((position_ % 4) + 4) % 4;
    chip_.gpioa.drive(kPinA, phase == 1 || phase == 2);
    chip_.gpioa.drive(kPinB, phase >= 2);
    const bool at_index = position_ % kCountsPerTurn == 0;
    if (at_index && index_open_collector_)
        chip_.gpioa.release(kPinIndex);
    else
        chip_.gpioa.drive(kPinIndex, at_index);
}

// One edge per count, in order: a shaft cannot skip a state, even where the curve jumps.
void WindVane::step() {
    long target = count_of(angle_.settled(vchip::to_seconds(chip_.now())));
    // At the crossing itself rounding may leave the value a hair short of it.
    if (heading_ > 0)
        target = std::max(target, position_ + 1);
    if (heading_ < 0)
        target = std::min(target, position_ - 1);
    while (position_ != target) {
        position_ += target > position_ ? 1 : -1;
        drive_pins();
    }
    arm();
}

// Solves the piecewise-linear curve for the first time after now at which the count leaves
// its present value: the angle rises to (p + 1/2) / 4 or falls below (p - 1/2) / 4.
void WindVane::arm() {
    const auto &points = angle_.points();
    const double now = vchip::to_seconds(chip_.now());
    const double up = (static_cast<double>(position_) + 0.5) / 4.0;
    const double down = (static_cast<double>(position_) - 0.5) / 4.0;
    for (size_t k = 1; k < points.size(); ++k) {
        const auto &[t0, v0] = points[k - 1];
        const auto &[t1, v1] = points[k];
        if (t1 <= now)
            continue;
        double when = -1;
        if (v1 >= up && v1 > v0) {
            when = t0 + (up - v0) / (v1 - v0) * (t1 - t0);
            heading_ = 1;
        } else if (v1 < down && v1 < v0) {
            when = t0 + (down - v0) / (v1 - v0) * (t1 - t0);
            heading_ = -1;
        }
        if (when >= 0) {
            edge_.schedule_at(std::max(time_at_or_after(std::max(when, t0)), chip_.now()));
            return;
        }
    }
    edge_.cancel();  // the vane rests from here on
}

}  // namespace board
