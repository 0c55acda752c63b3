// The turntable motor's driver stage: a speed input on PB0 (PWM, duty = speed) and a direction
// input on PB5 (level = sense of rotation). Wired so that PB5 high turns the turntable
// clockwise seen from above (towards starboard) and low counter-clockwise.
#ifndef BOARD_MOTOR_STAGE_H
#define BOARD_MOTOR_STAGE_H

#include "vchip/chip.h"

namespace board {

struct PwmReading {
    double duty_pct = 0;  // share of time high, 0 to 100
    double freq_hz = 0;   // 0 while the level is constant
};

class MotorStage {
  public:
    static constexpr int kSpeedPin = 0, kDirectionPin = 5;  // on port B

    explicit MotorStage(vchip::Chip &chip) : chip_(chip) {}

    bool direction() const { return chip_.gpiob.level(kDirectionPin); }
    // Measured from PB0 as an oscilloscope would: the period that starts at the next rising edge,
    // read ahead from the timer's own schedule rather than from an event per edge.
    PwmReading speed() const;

  private:
    vchip::Chip &chip_;
};

}  // namespace board

#endif
