/*
 * Steps the simulated world at a fixed interval on the chip's scheduler and passes the result to
 * the board's parts. tick() reads the motor and servo, advances the world, and keeps the states at
 * both ends of the step. The vane and heel curves, the accelerometer's samples and the heading and
 * wind in view() are straight lines between those two states. start() has to come before the first
 * tick, which uses the parts it stores.
 */
#include "board/world_drive.h"

#include "board/adxl345.h"
#include "board/motor_stage.h"
#include "board/sail_servo.h"
#include "board/wind_vane.h"

namespace board {

// Time counts picoseconds, the world's step seconds; the added half rounds the product, so 0.001 s
// compares as 1000000000.
static_assert(WorldDrive::kStep == static_cast<vchip::Time>(world::kStep * 1e12 + 0.5),
              "the board steps the world at the world's own step");

WorldDrive::WorldDrive(vchip::Chip &chip, const WorldSetup &setup, uint64_t seed, Curve &vane_deg,
                       Curve &heel_deg)
    : chip_(chip),
      world_(setup.params, world::Profile(setup.wind_from_deg), world::Profile(setup.wind_mps),
             setup.gusts, seed),
      vane_deg_(vane_deg),
      heel_deg_(heel_deg),
      from_(world_.state()),
      to_(world_.state()),
      tick_(chip.scheduler, [this] { tick(); }) {
    // A single point gives each curve a constant angle until the first tick puts a ramp in its
    // place.
    vane_deg_ = Curve({{0.0, from_.vane_deg}});
    heel_deg_ = Curve({{0.0, from_.heel_deg}});
}

void WorldDrive::start(WindVane &vane, SailServo &servo, MotorStage &motor,
                       Adxl345 *accelerometer) {
    vane_ = &vane;
    servo_ = &servo;
    motor_ = &motor;
    accelerometer_ = accelerometer;
    if (accelerometer_) {
        accelerometer_->follow([this](vchip::Time t) {
            const double f = share(t);
            const world::Specific &a = from_.accel, &b = to_.accel;
            return std::array<double, 3>{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f,
                                         a.z + (b.z - a.z) * f};
        });
    }
    tick_.schedule_at(chip_.now());
}

double WorldDrive::share(vchip::Time t) const {
    // The second test also keeps an empty interval out of the division below.
    if (t <= from_t_ || to_t_ <= from_t_)
        return 0.0;
    if (t >= to_t_)
        return 1.0;
    return static_cast<double>(t - from_t_) / static_cast<double>(to_t_ - from_t_);
}

void WorldDrive::tick() {
    const vchip::Time now = chip_.now();
    // The samples due up to now belong to the step that ends now.
    if (accelerometer_)
        accelerometer_->z_word_now();
    const PwmReading speed = motor_->speed();
    world::Inputs in;
    in.motor_duty = speed.duty_pct / 100.0;
    in.motor_clockwise = motor_->direction();
    in.servo_deg = servo_->position_deg();
    // This is the state the previous step ended with, so successive ramps join without a jump.
    from_ = world_.state();
    world_.step(in);
    to_ = world_.state();
    from_t_ = now;
    to_t_ = now + kStep;
    vane_deg_ = Curve::ramp(from_t_, from_.vane_deg, to_t_, to_.vane_deg);
    heel_deg_ = Curve::ramp(from_t_, from_.heel_deg, to_t_, to_.heel_deg);
    // Comes after the new curve is in place: the vane searches it from its first segment and
    // re-arms its next edge from what it finds.
    vane_->curve_changed();
    tick_.schedule_at(to_t_);
}

WorldView WorldDrive::view(vchip::Time t) const {
    const double f = share(t);
    const auto mix = [f](double a, double b) { return a + (b - a) * f; };
    WorldView v;
    v.heading_deg = mix(from_.heading_deg, to_.heading_deg);
    v.wind_from_deg = mix(from_.wind_from_deg, to_.wind_from_deg);
    v.wind_mps = mix(from_.wind_mps, to_.wind_mps);
    v.awa_deg = world::wrap_deg(v.wind_from_deg - v.heading_deg);
    // The sail's figures are the step's: they act over it.
    v.boom_deg = to_.sail.boom_deg;
    v.heeling_moment_nm = to_.sail.heeling_moment_nm;
    v.aoa_deg = to_.sail.aoa_deg;
    v.drive_n = to_.sail.drive_n;
    // These two are not mixed: they stay at the step's starting values until to_t_ is reached.
    v.capsizes = (t >= to_t_ ? to_ : from_).capsizes;
    v.knocked_down = (t >= to_t_ ? to_ : from_).knocked_down;
    return v;
}

}  // namespace board
