#include "board/wind_vane.h"

#include <algorithm>
#include <cmath>

namespace board {

WindVane::WindVane(vchip::Chip &chip, const Curve &angle_deg, bool index_open_collector)
    : chip_(chip),
      angle_(angle_deg),
      index_open_collector_(index_open_collector),
      edge_(chip.scheduler, [this] { step(); }) {
    position_ = count_of(angle_.settled(chip_.now()));
    drive_phase(position_);
    drive_index();
    arm(chip_.now() + kFinestEdge);
}

long WindVane::count_of(double deg) {
    return static_cast<long>(std::floor(deg * 4.0 + 0.5));
}

void WindVane::drive_phase(long count) {
    const long phase = ((count % 4) + 4) % 4;
    chip_.gpioa.drive(kPinA, phase == 1 || phase == 2);
    chip_.gpioa.drive(kPinB, phase >= 2);
}

// An open-collector index pulls low away from the index and lets go at it, to the pin's pull.
void WindVane::drive_index() {
    const bool at_index = position_ % kCountsPerTurn == 0;
    if (at_index && index_open_collector_)
        chip_.gpioa.release(kPinIndex);
    else
        chip_.gpioa.drive(kPinIndex, at_index);
}

// In closed form, whatever the distance: only the phases of the new count reach the pins. Where
// both phases change at once, which a sampled input cannot read a direction from, they change
// one after the other in the shaft's direction of travel.
void WindVane::move_to(long target) {
    if (target == position_)
        return;
    const long direction = target > position_ ? 1 : -1;
    if ((((target - position_) % 4) + 4) % 4 == 2)
        drive_phase(position_ + direction);
    position_ = target;
    drive_phase(position_);
    drive_index();
}

void WindVane::curve_changed() {
    segment_ = 0;
    heading_ = 0;
    arm(chip_.now() + kFinestEdge);
}

void WindVane::step() {
    long target = count_of(angle_.settled(chip_.now()));
    // At the crossing itself rounding may leave the value a hair short of it.
    if (heading_ > 0)
        target = std::max(target, position_ + 1);
    if (heading_ < 0)
        target = std::min(target, position_ - 1);
    move_to(target);
    arm(chip_.now() + kFinestEdge);
}

// Solves the piecewise-linear curve for the first instant after now at which the count leaves
// its present value: the angle rises to (p + 1/2) / 4 or falls below (p - 1/2) / 4. No event
// comes sooner than `earliest`, which bounds the work per simulated second however fast the
// curve moves.
void WindVane::arm(vchip::Time earliest) {
    const auto &points = angle_.points();
    const auto &instants = angle_.instants();
    const vchip::Time now = chip_.now();
    while (segment_ + 1 < points.size() && instants[segment_ + 1] <= now)
        ++segment_;
    const double up = (static_cast<double>(position_) + 0.5) / 4.0;
    const double down = (static_cast<double>(position_) - 0.5) / 4.0;
    for (size_t k = segment_ + 1; k < points.size(); ++k) {
        const double v0 = points[k - 1].second, v1 = points[k].second;
        double fraction;
        int heading;
        if (v1 >= up && v1 > v0) {
            fraction = (up - v0) / (v1 - v0);
            heading = 1;
        } else if (v1 < down && v1 < v0) {
            fraction = (down - v0) / (v1 - v0);
            heading = -1;
        } else {
            continue;
        }
        const vchip::Time t0 = instants[k - 1], t1 = instants[k];
        const double span = static_cast<double>(t1 - t0);
        const vchip::Time when =
            std::min(t1, t0 + static_cast<vchip::Time>(std::ceil(std::max(fraction, 0.0) * span)));
        // Only an event at the solved crossing itself may take the count one step regardless.
        heading_ = when >= earliest ? heading : 0;
        edge_.schedule_at(std::max(when, earliest));
        return;
    }
    edge_.cancel();  // the vane rests from here on
}

}  // namespace board
