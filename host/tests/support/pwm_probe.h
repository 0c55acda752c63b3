// Measures the PWM signal on a pin from the edges the chip announces for it: lets time pass to a
// rising edge, then over one whole period.
#ifndef ORVANEL_TESTS_PWM_PROBE_H
#define ORVANEL_TESTS_PWM_PROBE_H

#include "vchip/chip.h"

struct PwmMeasure {
    vchip::Time period = 0;  // rising edge to rising edge
    vchip::Time high = 0;    // rising edge to falling edge
    bool constant = false;   // no edge to come: the pin holds `level`
    bool level = false;
    vchip::Time rise = 0;  // when the measured period began
};

// Advances `chip` by up to two periods. A signal that stops changing on the way is reported as
// constant at the level it stopped at.
inline PwmMeasure measure_pwm(vchip::Chip &chip, vchip::Gpio &port, int pin) {
    PwmMeasure m;
    auto to_next_edge = [&] {
        const vchip::Time t = port.next_change(pin);
        if (t == vchip::kNever)
            return false;
        chip.advance(t - chip.now());
        return true;
    };
    auto constant = [&] {
        m.constant = true;
        m.level = port.level(pin);
        return m;
    };
    do {
        if (!to_next_edge())
            return constant();
    } while (!port.level(pin));
    m.rise = chip.now();
    if (!to_next_edge())
        return constant();
    m.high = chip.now() - m.rise;
    if (!to_next_edge())
        return constant();
    m.period = chip.now() - m.rise;
    m.level = port.level(pin);
    return m;
}

#endif
