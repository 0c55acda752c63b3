// The virtual board: the chip wired, as the boat's board wires it, to the devices around it, all
// following one scenario. Devices touch only the chip's pins and buses, never firmware variables.
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "board/scenario.h"
#include "board/world_drive.h"
#include "vchip/chip.h"

namespace board {

class WindVane;
class SailServo;
class MotorStage;
class Adxl345;
class Battery;
class SerialPeer;

// What a debugger reads of the firmware: the loop's published globals, none where the firmware
// has no such variable (an image without its symbol).
class FirmwareProbe {
  public:
    virtual ~FirmwareProbe() = default;
    virtual std::optional<int> wind_deg() const = 0;  // angleVentVar
    virtual std::optional<int> sail_deg() const = 0;  // angleVoileVar
    virtual std::optional<uint32_t> moy() const = 0;  // moy
};

// One row of the trace: what the scenario says, what the firmware holds, what the pins show.
struct Observation {
    double t_s;
    double vane_deg;
    uint16_t tim2_cnt;
    std::optional<int> wind_deg;
    std::optional<int> sail_deg;
    std::optional<uint32_t> moy;
    double servo_pulse_ms;   // high time on PB8; 0 while the level is constant
    double servo_period_ms;  // period on PB8; 0 while the level is constant
    double heel_deg;
    int16_t accel_z;        // the Z word the accelerometer would return now
    int motor_dir;          // PB5
    double motor_duty_pct;  // PB0's share of time high
    double motor_freq_hz;   // PB0's frequency; 0 while the level is constant
    double battery_v;
    uint64_t tx_bytes;               // characters the boat has sent so far, stop bit included
    std::optional<WorldView> world;  // in a world run
};

// The inputs that someone watching the run (the live view) can take over from the scenario.
enum class Input { Vane, Heel, Battery };

class Board {
  public:
    Board(const Scenario &scenario, uint64_t seed);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    vchip::Chip &chip() { return chip_; }
    const vchip::Chip &chip() const { return chip_; }
    const Scenario &scenario() const { return scenario_; }
    uint64_t seed() const { return seed_; }  // the run's: noise, and the image's power-on state
    Observation observe(const FirmwareProbe &firmware) const;  // at the chip's present time
    // From now on the input leaves the scenario's curve (in a world run, the world keeps the vane
    // and the heel): it moves from its present value to
    // `value` as fast as the real thing would (a vane turning, a boat heeling) and holds there.
    // The models read the new curve as they read the scenario's, so that a run stays the same for
    // the same take-overs at the same instants.
    void take_over(Input input, double value);
    static constexpr double kVaneDegPerS = 180.0, kHeelDegPerS = 90.0, kBatteryVPerS = 10.0;
    // In a world run: the true wind taken over, and a gust of the world's live_gust_* settings
    // added, from now on; or why not (no world, or a wind the world cannot step stably), nothing
    // changed.
    std::optional<std::string> take_over_true_wind(std::optional<double> from_deg,
                                                   std::optional<double> mps);
    std::optional<std::string> add_gust();

    WindVane &vane() { return *vane_; }
    SailServo &servo() { return *servo_; }
    MotorStage &motor() { return *motor_; }
    Adxl345 *accelerometer() { return accelerometer_.get(); }  // null when absent
    SerialPeer &peer() { return *peer_; }
    WorldDrive *world() { return world_.get(); }  // null without a world

  private:
    Scenario scenario_;
    uint64_t seed_;
    vchip::Chip chip_;
    std::unique_ptr<WindVane> vane_;
    std::unique_ptr<SailServo> servo_;
    std::unique_ptr<MotorStage> motor_;
    std::unique_ptr<Adxl345> accelerometer_;
    std::unique_ptr<Battery> battery_;
    std::unique_ptr<SerialPeer> peer_;
    std::unique_ptr<WorldDrive> world_;
    // The boat's characters so far, and when the last one leaves the line: one follows another,
    // so only the last can still be on it.
    uint64_t tx_started_ = 0;
    vchip::Time tx_last_end_ = 0;
};

}  // namespace board

#endif
