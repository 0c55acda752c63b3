// The wind vane's incremental encoder: 360 lines, so 1440 counts a turn with both edges of both
// phases, A on PA0 and B on PA1 (B lagging A when turning towards positive counts), and an index
// on PA8 over a window one count wide. The index is an open-collector output, as an encoder's
// commonly is: it pulls PA8 low away from the index and lets go at it, where the pin reads what
// its pull gives (the firmware's pull-up: high). A push-pull index drives PA8 high there.
#ifndef BOARD_WIND_VANE_H
#define BOARD_WIND_VANE_H

#include "board/scenario.h"
#include "vchip/chip.h"

namespace board {

class WindVane {
  public:
    static constexpr int kCountsPerTurn = 1440;
    static constexpr int kPinA = 0, kPinB = 1, kPinIndex = 8;
    // One period of TIM2's fastest kernel clock, 72 MHz (APB1 at its 36 MHz maximum, doubled
    // for the timers): its inputs are sampled on that clock, so edges closer together than this
    // cannot all be told apart by any setting of the timer. Where the shaft turns faster, the
    // pins show the shaft's count once per period, as the sampled inputs see it; a jump in the
    // curve is seen as the phases just before and just after it.
    static constexpr vchip::Time kFinestEdge = vchip::cycles_to_time_up(1, 72'000'000);

    WindVane(vchip::Chip &chip, const Curve &angle_deg, bool index_open_collector = true);
    WindVane(const WindVane &) = delete;
    WindVane &operator=(const WindVane &) = delete;

    // The count the pins show: floor(4 x degrees + 1/2) from the index position, as the shaft
    // stood at the latest edge.
    long position() const { return position_; }
    static long count_of(double deg);
    // The curve was replaced from now on: its segments are counted anew.
    void curve_changed();

  private:
    void step();
    void move_to(long target);
    void drive_phase(long count);
    void drive_index();
    void arm(vchip::Time earliest);

    vchip::Chip &chip_;
    const Curve &angle_;
    bool index_open_collector_;
    long position_;
    int heading_ = 0;     // the direction of the count change the event is armed for, if exact
    size_t segment_ = 0;  // the curve's segment the run is on; it only moves forward
    vchip::Event edge_;
};

}  // namespace board

#endif
