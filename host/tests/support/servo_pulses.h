// The sail servo's pulses as a scope on PB8 would time them.
#ifndef ORVANEL_TESTS_SERVO_PULSES_H
#define ORVANEL_TESTS_SERVO_PULSES_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "board/board.h"
#include "board/sail_servo.h"

constexpr double kTick4 = 23 / 72e6;  // TIM4 tick in seconds at 72 MHz
constexpr double kServoPeriodS = 65536 * kTick4;
constexpr uint32_t kReleaseThreshold = 4112;  // the heel limit of 60 degrees as a Z average

inline double servo_pulse_s(int duty_pct) {
    return (duty_pct * 65536 / 100) * kTick4;
}

struct Pulse {
    double rise_s, high_s;
};

inline bool is_pulse(const Pulse &p, int duty_pct) {
    return std::fabs(p.high_s - servo_pulse_s(duty_pct)) < 1e-7;
}

// Every pulse on PB8, timed from its own edges.
class PulseLog {
  public:
    void wire(board::Board &b) {
        vchip::Chip &chip = b.chip();
        chip.gpiob.watch(board::SailServo::kPin, [this, &chip](bool high) {
            const double t = vchip::to_seconds(chip.now());
            if (high) {
                rise_ = t;
            } else if (rise_ >= 0) {
                pulses.push_back({rise_, t - rise_});
            }
        });
    }
    std::vector<Pulse> pulses;

  private:
    double rise_ = -1;
};

#endif
