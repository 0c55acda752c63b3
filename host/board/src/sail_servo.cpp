#include "board/sail_servo.h"

#include <algorithm>

namespace board {

SailServo::SailServo(vchip::Chip &chip) : chip_(chip) {
    chip_.gpiob.watch(kPin, [this](bool level) { edge(level); });
    chip_.gpiob.track_edges(kPin);
}

double SailServo::position_for(vchip::Time pulse) {
    const double ms = static_cast<double>(pulse) / static_cast<double>(vchip::kMs);
    return std::clamp((ms - 1.0) * kTravelDeg, 0.0, kTravelDeg);
}

void SailServo::edge(bool level) {
    const vchip::Time now = chip_.now();
    if (level) {
        // After a pause the rise-to-rise time is no period: a new train starts.
        const vchip::Time longest_gap = period_ != 0 ? period_ : kLongestFrame;
        const bool resumed = last_rise_ == vchip::kNever || now - last_edge_ > longest_gap;
        period_ = resumed ? 0 : now - last_rise_;
        last_rise_ = last_edge_ = now;
        return;
    }
    last_edge_ = now;
    if (last_rise_ == vchip::kNever)
        return;  // a falling edge with no pulse before it
    pulse_ = now - last_rise_;
    position_deg_ = position_for(pulse_);
    ++pulses_;
}

// In a running pulse train no gap between edges is as long as a period.
bool SailServo::signal_lost() const {
    return period_ == 0 || chip_.now() - last_edge_ > period_;
}

vchip::Time SailServo::pulse() const {
    return signal_lost() ? 0 : pulse_;
}
vchip::Time SailServo::period() const {
    return signal_lost() ? 0 : period_;
}

}  // namespace board
