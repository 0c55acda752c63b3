/*
 * Measures the PWM on the speed pin by walking the port's predicted level changes forward from
 * now, without waiting for time to pass.
 */
#include "board/motor_stage.h"

namespace board {

PwmReading MotorStage::speed() const {
    vchip::Gpio &port = chip_.gpiob;
    const auto constant = [&](bool high) { return PwmReading{high ? 100.0 : 0.0, 0.0}; };
    bool level = port.level(kSpeedPin);
    vchip::Time t = chip_.now();
    // Up to the first rising edge, then over one whole period.
    vchip::Time rise = vchip::kNever, fall = vchip::kNever;
    // Four edges are enough: from a high level they are fall, rise, fall, rise. Rising at 1 ms,
    // falling at 1.25 ms and rising at 2 ms gives 25 % at 1000 Hz.
    for (int edges = 0; edges < 4; ++edges) {
        const vchip::Time next = port.next_change_after(kSpeedPin, t);
        if (next == vchip::kNever)
            return constant(level);
        t = next;
        level = !level;
        if (level && rise == vchip::kNever) {
            rise = t;
        } else if (!level && rise != vchip::kNever) {
            fall = t;
        } else if (level) {
            const double period = static_cast<double>(t - rise);
            return {100.0 * static_cast<double>(fall - rise) / period,
                    static_cast<double>(vchip::kS) / period};
        }
    }
    return constant(level);
}

}  // namespace board
