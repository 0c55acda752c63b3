#include "campaign/checker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/motor_stage.h"
#include "board/world_drive.h"
#include "campaign/design_wind.h"
#include "board/wind_vane.h"
#include "control_law.h"

namespace campaign {

namespace {
using vchip::Time;
namespace control_law = boatsim::control_law;

const char kGreeting[] = "bonjour bateau\r\n";
const char kLinePrefix[] = "Tension de la pile : ";
constexpr size_t kGreetingLength = sizeof kGreeting - 1;
constexpr size_t kPrefixLength = sizeof kLinePrefix - 1;
constexpr int kMostDigits = 10;  // a non-negative int
constexpr Time kFirstLineWithin = vchip::kS;

// The pins and bus the checker reads, as the board wires them.
constexpr int kServoPin = 8;                        // PB8, TIM4 channel 3
constexpr int kIndexPin = 8;                        // PA8
constexpr int kChipSelectPin = 4;                   // PA4
constexpr int kBatteryPin = 2;                      // PA2, ADC2 channel 2
constexpr uint8_t kAxesBurst = 0x80 | 0x40 | 0x32;  // read, multi-byte, from DATAX0
constexpr int kBurstFrames = 7;                     // the command and six data bytes

// The servo's law: TIM4 counts 65536 ticks a period; a duty of d per cent is d * 65536 / 100.
constexpr uint32_t kServoTicks = 65536;
constexpr int kReleaseDuty = control_law::kDutyAtSail0;
constexpr uint32_t kWindowFill = 0xFFFF;
using control_law::kReleaseBelow;
// The encoder's counter runs 0 to 1439: as many states as counts in a turn of the vane.
constexpr long kCounterStates = control_law::kCountsPerTurn;

// The motor: TIM3 at 160 ticks a period, prescaler 18.
constexpr int kMotorTicks = 160;
constexpr int kMotorPrescaler = 18;

// The converter: 1.5 cycles of sampling and 12.5 of conversion at the reset sample time. A read
// of DR returns the last conversion finished, whose voltage was taken up to this long before.
constexpr uint64_t kConversionHalfClocks = 28;

using control_law::duty_of_sail;
using control_law::sail_of_wind;
using control_law::wind_of_count;

uint32_t compare_of_duty(int duty) {
    return static_cast<uint32_t>(duty) * kServoTicks / 100;
}
long counter_of(long difference) {
    return ((difference % kCounterStates) + kCounterStates) % kCounterStates;
}

std::string ms(Time t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(t) / 1e9);
    return text;
}

std::string duties_text(uint16_t duties) {
    std::string out;
    for (int d = 0; d < 16; ++d) {
        if ((duties & (1u << d)) == 0)
            continue;
        if (!out.empty())
            out += " or ";
        out += d == 0 ? std::string("no pulse")
                      : "compare " + std::to_string(compare_of_duty(d)) + " (" + std::to_string(d) +
                            " %)";
    }
    return out.empty() ? "nothing" : out;
}

std::string char_text(uint8_t byte) {
    char text[16];
    if (byte >= 0x20 && byte < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", byte);
    else if (byte == '\r')
        std::snprintf(text, sizeof text, "'\\r'");
    else if (byte == '\n')
        std::snprintf(text, sizeof text, "'\\n'");
    else
        std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

std::string command_text(int command) {
    return command == 1000 ? std::string("the state before any command")
                           : "byte " + std::to_string(command);
}
}  // namespace

Checker::Checker(board::Board &board) : board_(board), chip_(board.chip()) {
    window_.fill(kWindowFill);
    chip_.usart1.on_transmit([this](const vchip::UsartFrame &f) { transmitted(f); });
    chip_.usart1.on_receive([this](const vchip::Usart::Received &r) { received(r); });
    chip_.gpioa.watch(kIndexPin, [this](bool level) {
        if (level && !homed_) {
            index_rise_ = chip_.now();
            index_rise_position_ = board_.vane().position();
        }
    });
    if (chip_.gpioa.level(kIndexPin)) {
        index_rise_ = 0;
        index_rise_position_ = board_.vane().position();
    }
    chip_.gpioa.watch(kChipSelectPin, [this](bool level) { chip_select(level); });
    cs_low_ = !chip_.gpioa.level(kChipSelectPin);
    chip_.spi1.on_frame([this](const vchip::SpiFrame &f) { spi_frame(f); });
    chip_.gpioa.on_voltage_change([this] {
        volt_changes_.emplace_back(chip_.now(), chip_.gpioa.voltage(kBatteryPin));
        // Only the last pass's window needs them; a firmware that stops passing keeps few.
        if (volt_changes_.size() > 256)
            volt_changes_.pop_front();
    });
    chip_.gpiob.watch(kServoPin, [this](bool level) { servo_edge(level); });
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

void Checker::fail(const char *invariant, Time t, std::string seen, std::string expected) {
    const double t_s = vchip::to_seconds(t);
    if (violation_ && violation_->t_s <= t_s)
        return;
    violation_ = Verdict{invariant, t_s, std::move(seen), std::move(expected)};
}

// ---- The vane ----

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

// ---- The link ----

void Checker::transmitted(const vchip::UsartFrame &frame) {
    const Time t = frame.start;
    const auto byte = static_cast<uint8_t>(frame.data & 0xFF);
    link_bytes_.push_back(static_cast<char>(byte));
    settle_motor();
    const bool streaming = lines_started_ > 0 && link_state_ != LinkState::Broken;
    // Once the lines run, each character follows the last at the line rate: the firmware writes
    // the next while the shifter sends this one. A gap of a whole character is a stall.
    if (streaming && t > last_tx_end_ + last_tx_length_) {
        fail("link", last_tx_end_, "the line idle from " + ms(last_tx_end_) + " to " + ms(t),
             "one battery line after another, back to back");
    }
    last_tx_start_ = t;
    last_tx_end_ = frame.end();
    last_tx_length_ = frame.end() - frame.start;
    position_at_last_tx_ = board_.vane().position();
    line_char(t, byte);
}

void Checker::line_char(Time t, uint8_t byte) {
    auto broken = [&](std::string expected) {
        fail("link", t,
             char_text(byte) + " after " + std::to_string(link_bytes_.size() - 1) + " bytes",
             std::move(expected));
        link_state_ = LinkState::Broken;
    };
    switch (link_state_) {
        case LinkState::Broken:
            return;
        case LinkState::Greeting:
            if (text_pos_ == 0) {
                if (index_rise_ == vchip::kNever || index_rise_ > t) {
                    broken("nothing before the vane has passed its index (homing)");
                    return;
                }
                // The firmware zeroed the counter when it saw the index, before this.
                vane_range(index_rise_, index_rise_position_, t, board_.vane().position(), home_lo_,
                           home_hi_);
                homed_ = true;
            }
            if (byte != static_cast<uint8_t>(kGreeting[text_pos_])) {
                broken(char_text(static_cast<uint8_t>(kGreeting[text_pos_])) + " of the greeting");
                return;
            }
            if (kGreeting[text_pos_] == '\r')
                install_lo_ = t;  // the greeting's LF goes into the transmitter now
            if (++text_pos_ == kGreetingLength) {
                greeting_end_ = last_tx_end_;
                link_state_ = LinkState::Prefix;
                text_pos_ = 0;
            }
            return;
        case LinkState::Prefix:
            if (byte != static_cast<uint8_t>(kLinePrefix[text_pos_])) {
                broken(char_text(static_cast<uint8_t>(kLinePrefix[text_pos_])) +
                       " of a battery line");
                return;
            }
            if (text_pos_ == 0)
                line_started(t);
            if (++text_pos_ == kPrefixLength) {
                link_state_ = LinkState::Digits;
                value_ = 0;
                digits_ = 0;
            }
            return;
        case LinkState::Digits:
            if (byte >= '0' && byte <= '9' && digits_ < kMostDigits &&
                !(digits_ == 1 && value_ == 0)) {
                value_ = value_ * 10 + (byte - '0');
                ++digits_;
                return;
            }
            if (byte == 'V' && digits_ > 0) {
                line_value(t, value_);
                link_state_ = LinkState::Cr;
                return;
            }
            broken(digits_ == 0 ? "a digit of the battery voltage"
                                : "a digit or 'V' (no leading zero, at most 10 digits)");
            return;
        case LinkState::Cr:
            if (byte != '\r') {
                broken("'\\r' ending the battery line");
                return;
            }
            ++lines_ended_;
            link_state_ = LinkState::Lf;
            return;
        case LinkState::Lf:
            if (byte != '\n') {
                broken("'\\n' ending the battery line");
                return;
            }
            link_state_ = LinkState::Prefix;
            text_pos_ = 0;
            return;
    }
}

void Checker::line_started(Time t) {
    ++lines_started_;
    line_start_ = t;
    Pass *p = const_cast<Pass *>(pass(lines_started_));
    if (passes_ < lines_started_ || p == nullptr) {
        fail("link", t,
             "battery line " + std::to_string(lines_started_) + " after " +
                 std::to_string(passes_) + " passes",
             "one battery line per pass, after the pass's accelerometer reading");
        link_state_ = LinkState::Broken;
        return;
    }
    p->line_start = t;
    // The reading is taken after the pass's burst and before its line's first character enters
    // the transmitter; DR holds a conversion up to one conversion time older.
    const uint32_t adc_hz = std::max<uint32_t>(1, chip_.rcc.adc_hz());
    const Time lead = vchip::cycles_to_time_up(kConversionHalfClocks, 2ull * adc_hz);
    const Time from = p->cs_rise > lead ? p->cs_rise - lead : 0;
    line_expected_.clear();
    auto add = [&](double volts) {
        // The converter's transfer: 12 bits over VREF+, rounded to the nearest code.
        const double counts = std::round(volts / vchip::Adc::kVrefVolts * 4095.0);
        const auto code = static_cast<uint32_t>(std::clamp(counts, 0.0, 4095.0));
        const int value = static_cast<int>(code * 13u / 4095u);
        if (std::find(line_expected_.begin(), line_expected_.end(), value) == line_expected_.end())
            line_expected_.push_back(value);
    };
    for (const auto &[at, before] : volt_changes_) {
        if (at > from)
            add(before);
    }
    add(chip_.gpioa.voltage(kBatteryPin));
}

std::string Checker::expected_values() const {
    std::string out;
    for (const int v : line_expected_) {
        if (!out.empty())
            out += " or ";
        out += std::to_string(v) + "V";
    }
    return out;
}

void Checker::line_value(Time t, uint64_t value) {
    if (std::find(line_expected_.begin(), line_expected_.end(), static_cast<int64_t>(value)) !=
        line_expected_.end())
        return;
    (void)t;
    fail("link", line_start_,
         "battery line " + std::to_string(lines_started_) + " reads " + std::to_string(value) + "V",
         expected_values() + " from the battery's voltage while the pass could read it");
    link_state_ = LinkState::Broken;
}

// ---- Passes ----

const Checker::Pass *Checker::pass(uint64_t number) const {
    if (number == 0 || number > passes_ || passes_ - number >= kPassesKept)
        return nullptr;
    return &kept_[(number - 1) % kPassesKept];
}

void Checker::chip_select(bool level) {
    const Time now = chip_.now();
    settle_motor();
    if (!level && !cs_low_) {
        cs_low_ = true;
        cs_fall_ = now;
        position_at_cs_fall_ = board_.vane().position();
        frames_ = 0;
        // The wind is read after the last thing the firmware did that shows: the previous
        // transaction's end or the last character it let go.
        if (last_cs_rise_ != vchip::kNever &&
            (last_tx_start_ == vchip::kNever || last_cs_rise_ >= last_tx_start_)) {
            vane_from_ = last_cs_rise_;
            position_at_vane_from_ = position_at_last_cs_rise_;
        } else if (last_tx_start_ != vchip::kNever) {
            vane_from_ = last_tx_start_;
            position_at_vane_from_ = position_at_last_tx_;
        } else {
            vane_from_ = now;
            position_at_vane_from_ = position_at_cs_fall_;
        }
        if (install_lo_ != vchip::kNever && install_hi_ == vchip::kNever)
            install_hi_ = now;  // the accelerometer's set-up comes after the callback's
        return;
    }
    if (level && cs_low_) {
        cs_low_ = false;
        if (frames_ == kBurstFrames && command_ == kAxesBurst) {
            pass_done(cs_fall_, now,
                      static_cast<uint16_t>(data_[4] | (static_cast<uint16_t>(data_[5]) << 8)));
        }
        last_cs_rise_ = now;
        position_at_last_cs_rise_ = board_.vane().position();
    }
}

void Checker::spi_frame(const vchip::SpiFrame &frame) {
    if (!cs_low_)
        return;
    if (frames_ == 0)
        command_ = static_cast<uint8_t>(frame.mosi);
    else if (frames_ <= 6)
        data_[frames_ - 1] = static_cast<uint8_t>(frame.miso);
    ++frames_;
}

void Checker::pass_done(Time cs_fall, Time cs_rise, uint16_t z) {
    ++passes_;
    if (link_state_ != LinkState::Broken &&
        (install_lo_ == vchip::kNever || lines_ended_ + 1 != passes_)) {
        fail("link", cs_fall,
             "pass " + std::to_string(passes_) + " after " + std::to_string(lines_ended_) +
                 " battery lines" + (install_lo_ == vchip::kNever ? " and no greeting" : ""),
             "the greeting, then one battery line per pass");
        link_state_ = LinkState::Broken;
    }
    Pass &p = kept_[(passes_ - 1) % kPassesKept];
    p = Pass{};
    p.vane_from = vane_from_;
    p.cs_fall = cs_fall;
    p.cs_rise = cs_rise;
    // The heel window: a reading with its sign bit set is the most heeled value.
    window_[window_next_] = (z & 0x8000) != 0 ? 0 : z;
    window_next_ = (window_next_ + 1) % window_.size();
    uint32_t sum = 0;
    for (const uint32_t slot : window_)
        sum += slot;
    p.average = sum / window_.size();
    p.release = p.average < kReleaseBelow;
    // The wind: the counter from the vane's counts since homing, at the moment of the read.
    long lo = 0, hi = 0;
    vane_range(vane_from_, position_at_vane_from_, cs_fall, position_at_cs_fall_, lo, hi);
    DutySet wind = 0;
    p.wind_lo = 180;
    p.wind_hi = 0;
    const long d_lo = lo - home_hi_, d_hi = hi - home_lo_;
    const long span = std::min<long>(d_hi - d_lo, kCounterStates - 1);
    for (long d = 0; d <= span; ++d) {
        const int w = wind_of_count(counter_of(d_lo + d));
        p.wind_lo = std::min(p.wind_lo, w);
        p.wind_hi = std::max(p.wind_hi, w);
        wind = static_cast<DutySet>(wind | (1u << duty_of_sail(sail_of_wind(w))));
    }
    p.wind = wind;
    p.duties = p.release ? static_cast<DutySet>(1u << kReleaseDuty) : wind;
    // Voltages from before this pass's window are of no more use.
    const Time keep_from = cs_rise > vchip::kMs ? cs_rise - vchip::kMs : 0;
    while (!volt_changes_.empty() && volt_changes_.front().first < keep_from)
        volt_changes_.pop_front();
}

// ---- The servo ----

void Checker::servo_edge(bool level) {
    const Time now = chip_.now();
    settle_motor();
    if (!level) {
        servo_fall_ = now;
        return;
    }
    if (servo_rise_ != vchip::kNever && servo_fall_ != vchip::kNever && servo_fall_ > servo_rise_)
        servo_period(servo_rise_, servo_fall_, now);
    servo_rise_ = now;
    check_motor("while it runs");
}

void Checker::servo_period(Time rise, Time fall, Time next_rise) {
    const double ratio = static_cast<double>(fall - rise) / static_cast<double>(next_rise - rise);
    const auto compare = static_cast<uint32_t>(std::llround(ratio * kServoTicks));
    // The period shows the compare value loaded at its update. Pass k reads the wind after
    // vane_from and its heel sample in its burst; its command is applied after the burst and
    // before its line. Until the burst the window is the one before it: the wind's value may
    // already be there unless that window called for the release.
    uint64_t k = 0;
    for (uint64_t n = passes_; n > 0 && passes_ - n < kPassesKept; --n) {
        if (pass(n)->vane_from <= rise) {
            k = n;
            break;
        }
    }
    if (k == 0 && passes_ >= kPassesKept)
        return;           // passes far shorter than the period: nothing kept to judge it by
    DutySet allowed = 1;  // no pulse
    std::string why = " before the loop's first pass";
    if (k > 0) {
        const Pass &p = *pass(k);
        const Pass *before = pass(k - 1);
        const DutySet earlier = before ? before->duties : (k == 1 ? DutySet{1} : DutySet{0});
        const bool earlier_release = before && before->release;
        auto describe = [](uint64_t n, const Pass &q) {
            char text[160];
            const std::string wind =
                "wind " + std::to_string(q.wind_lo) +
                (q.wind_hi != q.wind_lo ? " to " + std::to_string(q.wind_hi) : "") + " deg";
            std::snprintf(text, sizeof text, "pass %llu (%s, heel window average %u%s)",
                          static_cast<unsigned long long>(n), wind.c_str(), q.average,
                          q.release ? " < 4112: released" : "");
            return std::string(text);
        };
        if (rise < p.cs_rise) {
            allowed = static_cast<DutySet>(earlier | (earlier_release ? 0 : p.wind));
            why = " from " + (before ? describe(k - 1, *before) : std::string("reset")) +
                  (earlier_release ? "" : ", or the wind of " + describe(k, p));
        } else if (p.line_start != vchip::kNever && p.line_start < rise) {
            allowed = p.duties;
            why = " from " + describe(k, p);
        } else {
            allowed = static_cast<DutySet>(p.duties | earlier);
            why = " from " + describe(k, p) + " or the pass before";
        }
    }
    for (int d = 0; d < 16; ++d) {
        if ((allowed & (1u << d)) != 0 && compare_of_duty(d) == compare)
            return;
    }
    fail("servo", rise,
         "pulse " + ms(fall - rise) + " in a period of " + ms(next_rise - rise) + " (compare " +
             std::to_string(compare) + ")",
         duties_text(allowed) + why);
}

// ---- The motor ----

void Checker::received(const vchip::Usart::Received &r) {
    settle_motor();
    if (r.framing || r.noise || r.parity || r.overrun)
        return;  // not a good byte: the motor keeps the last one
    // Before the callback is installed the byte is read and dropped.
    const Time bit = (r.done - r.start) * 2 / 19;  // the stop bit's sample is 9.5 bits in
    const Time stop_end = r.done + bit / 2 + 1;
    if (install_lo_ == vchip::kNever || stop_end < install_lo_)
        return;
    const bool surely = install_hi_ != vchip::kNever && r.done >= install_hi_;
    const int command = static_cast<int8_t>(r.data & 0xFF);
    in_flight_ = InFlight{stop_end, command, surely};
    if (std::find(motor_allowed_.begin(), motor_allowed_.end(), command) == motor_allowed_.end())
        motor_allowed_.push_back(command);
    command_since_ = stop_end;
}

void Checker::settle_motor() {
    if (in_flight_ && chip_.now() >= in_flight_->settles) {
        if (in_flight_->surely_taken) {
            if (motor_allowed_.size() != 1 || motor_allowed_.front() != in_flight_->command)
                command_since_ = in_flight_->settles;
            motor_allowed_.assign(1, in_flight_->command);
        }
        in_flight_.reset();
        motor_check_due_ = true;
    }
    if (motor_check_due_ && !in_flight_) {
        motor_check_due_ = false;
        check_motor("after its byte's stop bit");
    }
}

void Checker::check_motor(const char *when) {
    if (in_flight_)
        return;  // the ISR may or may not have run
    const bool direction = chip_.gpiob.level(board::MotorStage::kDirectionPin);
    const board::PwmReading speed = board_.motor().speed();
    const double hz =
        static_cast<double>(chip_.rcc.apb1_timer_hz()) / (kMotorPrescaler * kMotorTicks);
    std::string expected;
    for (const int command : motor_allowed_) {
        bool dir = false;
        double duty = 0, freq = 0;
        if (command != kNoCommand) {
            dir = command >= 0;
            const int ticks = std::abs(command) * kMotorTicks / 100;
            duty = ticks >= kMotorTicks ? 100.0 : 100.0 * ticks / kMotorTicks;
            freq = ticks > 0 && ticks < kMotorTicks ? hz : 0.0;
        }
        if (direction == dir && std::abs(speed.duty_pct - duty) < 1e-6 &&
            std::abs(speed.freq_hz - freq) <= 1e-6 * freq)
            return;
        char text[128];
        std::snprintf(text, sizeof text, "%sdirection %s, duty %.3f %%, %.1f Hz (%s)",
                      expected.empty() ? "" : " or ", dir ? "high" : "low", duty, freq,
                      command_text(command).c_str());
        expected += text;
    }
    char seen[128];
    std::snprintf(seen, sizeof seen, "direction %s, duty %.3f %%, %.1f Hz %s",
                  direction ? "high" : "low", speed.duty_pct, speed.freq_hz, when);
    fail("motor", chip_.now(), seen, expected);
}

// ---- The world ----

void Checker::world_step() {
    const Time now = chip_.now();
    settle_motor();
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
            fail("capsize", now, seen, expected);
        }
    }
    check_turn(now, view.heading_deg);
    last_heading_deg_ = view.heading_deg;
    world_tick_->schedule_at(now + board::WorldDrive::kStep);
}

void Checker::check_turn(Time now, double heading_deg) {
    if (in_flight_ || motor_allowed_.size() != 1 || now < command_since_ + settle_)
        return;
    const int command = motor_allowed_.front();
    if (command == kNoCommand || command == 0)
        return;  // no command, or one that stops the motor: the boat coasts to rest
    const double turned = heading_deg - last_heading_deg_;
    if ((command > 0 && turned > 0) || (command < 0 && turned < 0))
        return;
    char seen[96], expected[128];
    std::snprintf(seen, sizeof seen, "the heading %+.4f deg over the step to %.3f deg", turned,
                  heading_deg);
    std::snprintf(expected, sizeof expected, "a turn %s for byte %d, held since %s",
                  command > 0 ? "clockwise (the heading rising)" : "anticlockwise (falling)",
                  command, ms(command_since_).c_str());
    fail("turn", now, seen, expected);
}

// ---- The end ----

void Checker::finish() {
    settle_motor();
    check_motor("at the end of the run");
    const Time now = chip_.now();
    if (lines_started_ > 0 && link_state_ != LinkState::Broken &&
        now > last_tx_end_ + last_tx_length_) {
        fail("link", last_tx_end_, "the line idle from " + ms(last_tx_end_) + " to the end",
             "one battery line after another, back to back");
    }
    // The first pass waits for the accelerometer's first sample at most 25 ms of the core's
    // clock (225 ms on the HSI); a second is beyond any of that.
    if (lines_started_ == 0 && greeting_end_ != vchip::kNever && link_state_ != LinkState::Broken &&
        now > greeting_end_ + kFirstLineWithin) {
        fail("link", greeting_end_, "no battery line after the greeting",
             "the first battery line within " + ms(kFirstLineWithin));
    }
    const auto &findings = chip_.findings.all();
    if (!findings.empty()) {
        const vchip::Finding &f = findings.front();
        std::string line = std::string(vchip::to_string(f.kind)) + ": " + f.detail;
        fail("findings", f.time, line, "no finding, fault or rule");
    }
}

}  // namespace campaign
