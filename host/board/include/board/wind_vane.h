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

    WindVane(vchip::Chip &chip, const Curve &angle_deg, bool index_open_collector = true);
    WindVane(const WindVane &) = delete;
    WindVane &operator=(const WindVane &) = delete;

    // The count the shaft is at: floor(4 x degrees + 1/2), from the index position.
    long position() const { return position_; }
    static long count_of(double deg);

  private:
    void step();
    void drive_pins();
    void arm();

    vchip::Chip &chip_;
    const Curve &angle_;
    bool index_open_collector_;
    long position_;
    int heading_ = 0;  // the direction of the count change the event is armed for
    vchip::Event edge_;
};

}  // namespace board

#endif
