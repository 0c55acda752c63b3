#include "board/battery.h"

#include <algorithm>

namespace board {

Battery::Battery(vchip::Chip &chip, const Curve &volts)
    : chip_(chip), volts_(volts), refresh_(chip.scheduler, [this] { update(); }) {
    update();
}

double Battery::volts_now() const {
    return volts_.settled(chip_.now());
}

// Sets the pin, then waits for the next point of the curve, or less while the voltage slopes.
// Points are compared as instants, rounded once, so the next one is always strictly later.
void Battery::update() {
    const vchip::Time now = chip_.now();
    chip_.gpioa.set_voltage(kPin, volts_now() * kDivider);
    const auto &points = volts_.points();
    const auto &instants = volts_.instants();
    const size_t k = static_cast<size_t>(std::upper_bound(instants.begin(), instants.end(), now) -
                                         instants.begin());
    if (k == points.size()) {
        refresh_.cancel();  // constant from the last point on
        return;
    }
    const bool flat = k == 0 || points[k - 1].second == points[k].second;
    const vchip::Time step = now + kRefresh;
    refresh_.schedule_at(flat || instants[k] < step ? instants[k] : step);
}

}  // namespace board
