// The wind vane's encoder phases driven straight onto PA0 (A) and PA1 (B): one edge per count,
// B lagging A when turning towards positive counts.
#ifndef ORVANEL_TESTS_QUADRATURE_H
#define ORVANEL_TESTS_QUADRATURE_H

#include <cstdlib>

#include "vchip/gpio.h"

class Quadrature {
  public:
    explicit Quadrature(vchip::Gpio &port) : port_(port) {}

    void turn(int edges) {
        for (int n = 0; n < std::abs(edges); ++n) {
            phase_ = (phase_ + (edges > 0 ? 1 : 3)) % 4;
            port_.drive(0, phase_ == 1 || phase_ == 2);
            port_.drive(1, phase_ >= 2);
        }
    }

  private:
    vchip::Gpio &port_;
    int phase_ = 0;  // both phases low, as the pins read at reset
};

#endif
