#include "campaign/checker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/motor_stage.h"
#include "board/world_drive.h"
#include "campaign/design_wind.h"
#include "board/wind_vane.h"

namespace campaign {

namespace {
using vchip::Time;

// The pins and bus the checker reads, as the board wires them.
constexpr int kServoPin = 8;       // PB8, TIM4 channel 3
constexpr int kIndexPin = 8;       // PA8
constexpr int kChipSelectPin = 4;  // PA4
constexpr int kBatteryPin = 2;     // PA2, ADC2 channel 2
constexpr uint32_t kServoTicks = 65536;

// The motor: TIM3 at 160 ticks a period, prescaler 18.
constexpr int kMotorTicks = 160;
constexpr int kMotorPrescaler = 18;

// The converter: 1.5 cycles of sampling and 12.5 of conversion at the reset sample time. A read
// of DR returns the last conversion finished, whose voltage was taken up to this long before.
constexpr uint64_t kConversionHalfClocks = 28;

std::string ms(Time t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(t) / 1e9);
    return text;
}
}  // namespace

Checker::Checker(board::Board &board) : board_(board), chip_(board.chip()), judge_(*this) {
    judge_.start(chip_.now(), chip_.gpioa.level(kIndexPin), !chip_.gpioa.level(kChipSelectPin));
    chip_.usart1.on_transmit([this](const vchip::UsartFrame &f) {
        judge_.transmitted(f.start, f.end(), static_cast<uint8_t>(f.data & 0xFF));
    });
    chip_.usart1.on_receive([this](const vchip::Usart::Received &r) {
        judge_.received(r.start, r.done, static_cast<uint8_t>(r.data & 0xFF),
                        !(r.framing || r.noise || r.parity || r.overrun));
    });
    chip_.gpioa.watch(kIndexPin, [this](bool level) { judge_.index_level(chip_.now(), level); });
    chip_.gpioa.watch(kChipSelectPin,
                      [this](bool level) { judge_.chip_select(chip_.now(), level); });
    chip_.spi1.on_frame([this](const vchip::SpiFrame &f) {
        judge_.spi_frame(f.start, static_cast<uint8_t>(f.mosi), static_cast<uint8_t>(f.miso));
    });
    chip_.gpioa.on_voltage_change([this] {
        volt_changes_.emplace_back(chip_.now(), chip_.gpioa.voltage(kBatteryPin));
        // Only the last pass's window needs them; a firmware that stops passing keeps few.
        if (volt_changes_.size() > 256)
            volt_changes_.pop_front();
    });
    chip_.gpiob.watch(kServoPin, [this](bool level) { judge_.servo_edge(chip_.now(), level); });
    if (board_.world() != nullptr) {
        const world::Params &p = board_.scenario().world->params;
        design_wind_mps_ = design_wind(p).mps;
        strongest_wind_mps_ = board_.world()->world().strongest_wind();
        // Two lags in series from one full turn rate to the other way's least: their sum eight
        // times over leaves under a third of a per cent of the swing, less than the least rate
        // a byte can ask for; a step more for the world to take the motor's duty in.
        settle_ = board::time_at_or_after(8 * (p.motor_tau_s + p.turn_tau_s) + 2 * world::kStep);
        last_heading_deg_ = board_.world()->view(chip_.now()).heading_deg;
        world_tick_.emplace(chip_.scheduler, [this] { world_step(); });
        world_tick_->schedule_at(chip_.now() + board::WorldDrive::kStep);
    }
}

// ---- What the judge asks ----

long Checker::vane_position() {
    return board_.vane().position();
}

void Checker::vane_range(Time from, long at_from, Time to, long at_to, long &lo, long &hi) {
    lo = std::min(at_from, at_to);
    hi = std::max(at_from, at_to);
    // The curve turns only at its points: between them the count moves one way. In a world the
    // curve is each step's, and the count turns only at the steps' boundaries.
    if (board_.world() != nullptr) {
        for (const auto &[at, position] : vane_steps_) {
            if (at > from && at <= to) {
                lo = std::min(lo, position);
                hi = std::max(hi, position);
            }
        }
        return;
    }
    const board::Curve &curve = board_.scenario().vane_deg;
    const auto &instants = curve.instants();
    while (vane_vertex_ < instants.size() && instants[vane_vertex_] <= from)
        ++vane_vertex_;
    for (size_t k = vane_vertex_; k < instants.size() && instants[k] <= to; ++k) {
        const long at = board::WindVane::count_of(curve.points()[k].second);
        lo = std::min(lo, at);
        hi = std::max(hi, at);
    }
}

std::optional<std::vector<int>> Checker::battery_values(Time cs_rise) {
    // Voltages from before this pass's window are of no more use.
    const Time keep_from = cs_rise > vchip::kMs ? cs_rise - vchip::kMs : 0;
    while (!volt_changes_.empty() && volt_changes_.front().first < keep_from)
        volt_changes_.pop_front();
    // The reading is taken after the pass's burst and before its line's first character enters
    // the transmitter; DR holds a conversion up to one conversion time older.
    const uint32_t adc_hz = std::max<uint32_t>(1, chip_.rcc.adc_hz());
    const Time lead = vchip::cycles_to_time_up(kConversionHalfClocks, 2ull * adc_hz);
    const Time from = cs_rise > lead ? cs_rise - lead : 0;
    std::vector<int> values;
    auto add = [&](double volts) {
        // The converter's transfer: 12 bits over VREF+, rounded to the nearest code.
        const double counts = std::round(volts / vchip::Adc::kVrefVolts * 4095.0);
        const auto code = static_cast<uint32_t>(std::clamp(counts, 0.0, 4095.0));
        const int value = static_cast<int>(code * 13u / 4095u);
        if (std::find(values.begin(), values.end(), value) == values.end())
            values.push_back(value);
    };
    for (const auto &[at, before] : volt_changes_) {
        if (at > from)
            add(before);
    }
    add(chip_.gpioa.voltage(kBatteryPin));
    return values;
}

bool Checker::servo_shows(Time rise, Time fall, Time next_rise, uint32_t compare) {
    const double ratio = static_cast<double>(fall - rise) / static_cast<double>(next_rise - rise);
    return static_cast<uint32_t>(std::llround(ratio * kServoTicks)) == compare;
}

bool Checker::motor_shows(bool direction, double duty_pct, double freq_hz) {
    const board::PwmReading speed = board_.motor().speed();
    return chip_.gpiob.level(board::MotorStage::kDirectionPin) == direction &&
           std::abs(speed.duty_pct - duty_pct) < 1e-6 &&
           std::abs(speed.freq_hz - freq_hz) <= 1e-6 * freq_hz;
}

std::string Checker::motor_seen() {
    const board::PwmReading speed = board_.motor().speed();
    char seen[128];
    std::snprintf(seen, sizeof seen, "direction %s, duty %.3f %%, %.1f Hz",
                  chip_.gpiob.level(board::MotorStage::kDirectionPin) ? "high" : "low",
                  speed.duty_pct, speed.freq_hz);
    return seen;
}

double Checker::motor_hz() {
    return static_cast<double>(chip_.rcc.apb1_timer_hz()) / (kMotorPrescaler * kMotorTicks);
}

// ---- The world ----

void Checker::world_step() {
    const Time now = chip_.now();
    judge_.settle(now);
    // At a boundary the step that ends and the one that starts agree: what is read here is the
    // same whichever the scheduler runs first.
    vane_steps_.emplace_back(now, board_.vane().position());
    // The oldest window still to be judged opens at most a few steps back.
    while (vane_steps_.size() > 64)
        vane_steps_.pop_front();
    const board::WorldView view = board_.world()->view(now);
    if (view.capsizes > 0 && !capsize_judged_) {
        capsize_judged_ = true;
        if (strongest_wind_mps_ < design_wind_mps_) {
            char seen[96], expected[160];
            std::snprintf(seen, sizeof seen, "knocked down, heeled to %.1f deg",
                          board_.world()->world().state().heel_deg);
            std::snprintf(expected, sizeof expected,
                          "no capsize: the wind never above %.2f m/s, below the guard's design "
                          "wind of %.2f m/s",
                          strongest_wind_mps_, design_wind_mps_);
            judge_.fail("capsize", now, seen, expected);
        }
    }
    check_turn(now, view.heading_deg);
    last_heading_deg_ = view.heading_deg;
    world_tick_->schedule_at(now + board::WorldDrive::kStep);
}

void Checker::check_turn(Time now, double heading_deg) {
    int command = 0;
    Time command_since = 0;
    if (!judge_.settled_command(command, command_since) || now < command_since + settle_)
        return;
    if (command == Judge::kNoCommand || command == 0)
        return;  // no command, or one that stops the motor: the boat coasts to rest
    const double turned = heading_deg - last_heading_deg_;
    if ((command > 0 && turned > 0) || (command < 0 && turned < 0))
        return;
    char seen[96], expected[128];
    std::snprintf(seen, sizeof seen, "the heading %+.4f deg over the step to %.3f deg", turned,
                  heading_deg);
    std::snprintf(expected, sizeof expected, "a turn %s for byte %d, held since %s",
                  command > 0 ? "clockwise (the heading rising)" : "anticlockwise (falling)",
                  command, ms(command_since).c_str());
    judge_.fail("turn", now, seen, expected);
}

// ---- The end ----

void Checker::finish() {
    judge_.finish(chip_.now());
    const auto &findings = chip_.findings.all();
    if (!findings.empty()) {
        const vchip::Finding &f = findings.front();
        std::string line = std::string(vchip::to_string(f.kind)) + ": " + f.detail;
        judge_.fail("findings", f.time, line, "no finding, fault or rule");
    }
}

}  // namespace campaign
