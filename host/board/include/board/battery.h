// The boat's battery seen through its divider on PA2: 13 V at the battery gives 3.3 V, the
// converter's full scale.
#ifndef BOARD_BATTERY_H
#define BOARD_BATTERY_H

#include "board/scenario.h"
#include "vchip/chip.h"

namespace board {

class Battery {
  public:
    static constexpr int kPin = 2;  // on port A
    static constexpr double kDivider = 3.3 / 13.0;
    // Between the curve's points the voltage is refreshed at this pace; a battery moves slowly.
    static constexpr vchip::Time kRefresh = 10 * vchip::kMs;

    Battery(vchip::Chip &chip, const Curve &volts);
    Battery(const Battery &) = delete;
    Battery &operator=(const Battery &) = delete;

    double volts_now() const;
    void curve_changed() { update(); }  // the curve was replaced from now on

  private:
    void update();

    vchip::Chip &chip_;
    const Curve &volts_;
    vchip::Event refresh_;
};

}  // namespace board

#endif
