// The world wired to the devices: every world step the motor stage's duty and direction and the
// servo's position go into the world, and the vane's angle on the hull and the accelerometer's
// axes come out of it. The world is stepped one step ahead of the chip, so that the vane's
// encoder and the accelerometer see a motion that is linear over each step between two states
// already known: whoever looks at the run, and whenever, sees the same one.
#ifndef BOARD_WORLD_DRIVE_H
#define BOARD_WORLD_DRIVE_H

#include <cstdint>

#include "board/scenario.h"
#include "vchip/chip.h"
#include "world/world.h"

namespace board {

class WindVane;
class SailServo;
class MotorStage;
class Adxl345;

// What the trace shows of the world at an instant.
struct WorldView {
    double heading_deg, wind_from_deg, wind_mps, awa_deg, boom_deg, heeling_moment_nm, aoa_deg;
    double drive_n;  // the sail's force along the heading, which the turntable holds
    uint64_t capsizes;
    bool knocked_down;
};

class WorldDrive {
  public:
    static constexpr vchip::Time kStep = 20 * vchip::kMs;  // world::kStep

    // Sets the vane's and the heel's curves to the world's at reset.
    WorldDrive(vchip::Chip &chip, const WorldSetup &setup, uint64_t seed, Curve &vane_deg,
               Curve &heel_deg);
    WorldDrive(const WorldDrive &) = delete;
    WorldDrive &operator=(const WorldDrive &) = delete;
    // The devices are built: the world starts stepping now.
    void start(WindVane &vane, SailServo &servo, MotorStage &motor, Adxl345 *accelerometer);

    WorldView view(vchip::Time t) const;
    uint64_t capsizes() const { return world_.state().capsizes; }
    world::World &world() { return world_; }

  private:
    void tick();
    double share(vchip::Time t) const;  // 0 at the step's start, 1 at its end

    vchip::Chip &chip_;
    world::World world_;
    Curve &vane_deg_, &heel_deg_;
    WindVane *vane_ = nullptr;
    SailServo *servo_ = nullptr;
    MotorStage *motor_ = nullptr;
    Adxl345 *accelerometer_ = nullptr;
    world::State from_, to_;  // at the step's start and end
    vchip::Time from_t_ = 0, to_t_ = 0;
    vchip::Event tick_;
};

}  // namespace board

#endif
