#include "board/battery.h"

namespace board {

Battery::Battery(vchip::Chip &chip, const Curve &volts)
    : chip_(chip), volts_(volts), refresh_(chip.scheduler, [this] { update(); }) {
    update();
}

double Battery::volts_now() const {
    return volts_.settled(vchip::to_seconds(chip_.now()));
}

// Sets the pin, then waits for the next point of the curve, or less while the voltage slopes.
void Battery::update() {
    chip_.gpioa.set_voltage(kPin, volts_now() * kDivider);
    const double now = vchip::to_seconds(chip_.now());
    const auto &points = volts_.points();
    for (size_t k = 0; k < points.size(); ++k) {
        if (points[k].first <= now)
            continue;
        const vchip::Time next_point = time_at_or_after(points[k].first);
        const bool flat = k == 0 || points[k - 1].second == points[k].second;
        const vchip::Time step = chip_.now() + kRefresh;
        refresh_.schedule_at(flat || next_point < step ? next_point : step);
        return;
    }
    refresh_.cancel();  // constant from the last point on
}

}  // namespace board
