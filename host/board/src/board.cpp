/*
 * Joins the simulated chip to models of the devices around it, and is where their inputs are
 * changed and their state is read. The vane, the accelerometer and the battery follow curves in
 * the board's own copy of the scenario, so an input changes by rewriting its curve in place. With
 * a world, the vane's and heel's curves are the world's to write, and take_over() changes just the
 * battery.
 */
#include "board/board.h"

#include <cmath>
#include <vector>

#include "board/adxl345.h"
#include "board/battery.h"
#include "board/motor_stage.h"
#include "board/sail_servo.h"
#include "board/serial_peer.h"
#include "board/wind_vane.h"

namespace board {

Board::Board(const Scenario &scenario, uint64_t seed)
    : scenario_(scenario), seed_(seed), chip_(seed) {
    chip_.rcc.set_crystal_ok(scenario_.crystal_ok);
    chip_.iwdg.set_lsi_hz(static_cast<uint32_t>(scenario_.lsi_hz));
    chip_.rcc.set_crystal_startup(time_at_or_after(scenario_.crystal_startup_ms / 1000.0));
    // Built before the devices, so that they start on curves already holding the world's state at
    // reset.
    if (scenario_.world) {
        world_ = std::make_unique<WorldDrive>(chip_, *scenario_.world, seed, scenario_.vane_deg,
                                              scenario_.heel_deg);
    }
    vane_ = std::make_unique<WindVane>(chip_, scenario_.vane_deg, scenario_.index_open_collector);
    servo_ = std::make_unique<SailServo>(chip_);
    motor_ = std::make_unique<MotorStage>(chip_);
    if (scenario_.accelerometer_present) {
        accelerometer_ = std::make_unique<Adxl345>(chip_, scenario_.heel_deg,
                                                   scenario_.accel_noise_counts, seed);
    } else {
        chip_.gpioa.set_board_pull(Adxl345::kMisoPin, true);  // MISO floats up to all ones
    }
    battery_ = std::make_unique<Battery>(chip_, scenario_.battery_v);
    peer_ = std::make_unique<SerialPeer>(chip_, scenario_.serial_in, scenario_.peer_baud);
    // Frames are counted as they start, and observe() leaves out the last one until it ends: with
    // 5 started and the fifth ending after now, it reports 4.
    chip_.usart1.on_transmit([this](const vchip::UsartFrame &frame) {
        ++tx_started_;
        tx_last_end_ = frame.end();
    });
    if (world_)
        world_->start(*vane_, *servo_, *motor_, accelerometer_.get());
}

Board::~Board() = default;

// Ramps an input from its present value to the new one at that input's own rate. With a world, a
// vane or heel request returns without effect.
void Board::take_over(Input input, double value) {
    const vchip::Time now = chip_.now();
    if (world_ && input != Input::Battery)
        return;  // the world's own
    Curve *curve = nullptr;
    double rate = 1.0;
    switch (input) {
        case Input::Vane:
            curve = &scenario_.vane_deg;
            rate = kVaneDegPerS;
            break;
        case Input::Heel:
            curve = &scenario_.heel_deg;
            rate = kHeelDegPerS;
            // Samples due up to now are drawn from the curve that held until now.
            if (accelerometer_)
                accelerometer_->z_word_now();
            break;
        case Input::Battery:
            curve = &scenario_.battery_v;
            rate = kBatteryVPerS;
            break;
    }
    // Where the curve jumps at this instant, settled() gives the value after the jump: with points
    // (2 s, 10) and (2 s, 30) the ramp starts from 30, where at() would give 10.
    const double from = curve->settled(now);
    const double seconds = std::min(std::fabs(value - from) / rate, kMaxSeconds);
    const vchip::Time span = time_at_or_after(seconds);
    // Compared with the time left, because now + span itself could pass the end of the clock.
    const vchip::Time until = span > vchip::kMaxTime - now ? vchip::kMaxTime : now + span;
    *curve = Curve::ramp(now, from, until, value);  // the models hold on to this very curve
    // The vane and the battery have events scheduled from the old curve, so they are told once the
    // new one is in place. The accelerometer looks the heel up at each sample and needs no call.
    if (input == Input::Vane)
        vane_->curve_changed();
    if (input == Input::Battery)
        battery_->curve_changed();
}

// An absent argument leaves its quantity alone. The speed goes first because it can be refused,
// and then the direction stays as it was.
std::optional<std::string> Board::take_over_true_wind(std::optional<double> from_deg,
                                                      std::optional<double> mps) {
    if (!world_)
        return std::string("no world in this run");
    if (mps) {
        if (auto problem = world_->world().set_wind_mps(*mps))
            return problem;
    }
    if (from_deg)
        world_->world().set_wind_from(*from_deg);
    return std::nullopt;
}

std::optional<std::string> Board::add_gust() {
    if (!world_)
        return std::string("no world in this run");
    return world_->world().gust();
}

Observation Board::observe(const FirmwareProbe &firmware) const {
    const vchip::Time now = chip_.now();
    const double t = vchip::to_seconds(now);
    const auto ms = [](vchip::Time d) {
        return static_cast<double>(d) / static_cast<double>(vchip::kMs);
    };
    // Characters whose stop bit has left the line.
    const uint64_t sent = tx_started_ - (tx_started_ > 0 && tx_last_end_ > now ? 1 : 0);
    const PwmReading speed = motor_->speed();
    Observation o{};
    o.t_s = t;
    o.vane_deg = scenario_.vane_deg.at(now);
    o.tim2_cnt = chip_.tim2.counter();
    o.wind_deg = firmware.wind_deg();
    o.sail_deg = firmware.sail_deg();
    o.moy = firmware.moy();
    // Pulse and period both read 0 until a second rise gives a period, and again once no edge has
    // come for longer than that period.
    o.servo_pulse_ms = ms(servo_->pulse());
    o.servo_period_ms = ms(servo_->period());
    o.heel_deg = scenario_.heel_deg.at(now);
    // This draws the samples due by now, so observing moves the accelerometer's state on although
    // observe() is const.
    o.accel_z = accelerometer_ ? accelerometer_->z_word_now() : 0;
    o.motor_dir = motor_->direction() ? 1 : 0;
    o.motor_duty_pct = speed.duty_pct;
    o.motor_freq_hz = speed.freq_hz;
    o.battery_v = scenario_.battery_v.at(now);
    o.tx_bytes = sent;
    if (world_)
        o.world = world_->view(now);
    return o;
}

}  // namespace board
