#include "campaign/judge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

constexpr uint8_t kAxesBurst = 0x80 | 0x40 | 0x32;  // read, multi-byte, from DATAX0
constexpr uint64_t kBurstFrames = 7;                // the command and six data bytes

// The servo's law: TIM4 counts 65536 ticks a period; a duty of d per cent is d * 65536 / 100.
constexpr uint32_t kServoTicks = 65536;
constexpr int kReleaseDuty = control_law::kDutyAtSail0;
constexpr uint32_t kWindowFill = 0xFFFF;
using control_law::kReleaseBelow;
// The encoder's counter runs 0 to 1439: as many states as counts in a turn of the vane.
constexpr long kCounterStates = control_law::kCountsPerTurn;

// The motor: TIM3 at 160 ticks a period.
constexpr int kMotorTicks = 160;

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
    return command == Judge::kNoCommand ? std::string("the state before any command")
                                        : "byte " + std::to_string(command);
}
}  // namespace

Judge::Judge(JudgeProbes &probes, bool joined_late) : probes_(probes), joined_late_(joined_late) {
    window_.fill(kWindowFill);
    if (joined_late_) {
        // What came before is not seen: the link is read from the first whole pass, the heel
        // window once ten readings are in, the zero once the index shows, the motor from its
        // first byte.
        link_state_ = LinkState::Sync;
        window_known_ = 0;
        home_known_ = false;
        install_lo_ = install_hi_ = 0;
        motor_allowed_.assign(1, kAnyCommand);
    }
}

void Judge::start(Time now, bool index_high, bool cs_low) {
    if (index_high) {
        index_rise_ = now;
        index_rise_position_ = probes_.vane_position();
    }
    cs_low_ = cs_low;
}

void Judge::fail(const char *invariant, Time t, std::string seen, std::string expected) {
    if (std::find(ignored_.begin(), ignored_.end(), invariant) != ignored_.end())
        return;
    const double t_s = vchip::to_seconds(t);
    if (violation_ && violation_->t_s <= t_s)
        return;
    violation_ = Verdict{invariant, t_s, std::move(seen), std::move(expected)};
}

bool Judge::settled_command(int &command, Time &since) const {
    if (in_flight_ || motor_allowed_.size() != 1)
        return false;
    command = motor_allowed_.front();
    since = command_since_;
    return true;
}

// ---- The vane's index ----

void Judge::index_level(Time now, bool level) {
    if (!level || homed_)
        return;
    index_rise_ = now;
    index_rise_position_ = probes_.vane_position();
    if (!home_known_) {
        // Joined late: the counter was zeroed where the index reads high, one count wide.
        home_lo_ = index_rise_position_ - 1;
        home_hi_ = index_rise_position_ + 1;
        home_known_ = homed_ = true;
    }
}

// ---- The link ----

void Judge::transmitted(Time start, Time end, uint8_t byte) {
    const Time t = start;
    if (keep_link_bytes_)
        link_bytes_.push_back(static_cast<char>(byte));
    ++bytes_sent_;
    last_byte_ = static_cast<char>(byte);
    settle_motor(t);
    const bool streaming = lines_started_ > 0 && link_state_ != LinkState::Broken;
    // Once the lines run, each character follows the last at the line rate: the firmware writes
    // the next while the shifter sends this one. A gap of a whole character is a stall.
    if (streaming && t > last_tx_end_ + last_tx_length_) {
        fail("link", last_tx_end_, "the line idle from " + ms(last_tx_end_) + " to " + ms(t),
             "one battery line after another, back to back");
    }
    last_tx_start_ = t;
    last_tx_end_ = end;
    last_tx_length_ = end - start;
    position_at_last_tx_ = probes_.vane_position();
    line_char(t, byte);
}

void Judge::line_char(Time t, uint8_t byte) {
    auto broken = [&](std::string expected) {
        fail("link", t, char_text(byte) + " after " + std::to_string(bytes_sent_ - 1) + " bytes",
             std::move(expected));
        link_state_ = LinkState::Broken;
    };
    switch (link_state_) {
        case LinkState::Broken:
        case LinkState::Sync:
            return;
        case LinkState::Greeting:
            if (text_pos_ == 0 && !index_watched_) {
                homed_ = true;
                home_known_ = false;
            } else if (text_pos_ == 0) {
                if (index_rise_ == vchip::kNever || index_rise_ > t) {
                    broken("nothing before the vane has passed its index (homing)");
                    return;
                }
                // The firmware zeroed the counter when it saw the index, before this.
                probes_.vane_range(index_rise_, index_rise_position_, t, probes_.vane_position(),
                                   home_lo_, home_hi_);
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

void Judge::line_started(Time t) {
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
    line_expected_ = probes_.battery_values(p->cs_rise);
}

std::string Judge::expected_values() const {
    std::string out;
    for (const int v : *line_expected_) {
        if (!out.empty())
            out += " or ";
        out += std::to_string(v) + "V";
    }
    return out;
}

void Judge::line_value(Time t, uint64_t value) {
    (void)t;
    if (!line_expected_ || std::find(line_expected_->begin(), line_expected_->end(),
                                     static_cast<int64_t>(value)) != line_expected_->end())
        return;
    fail("link", line_start_,
         "battery line " + std::to_string(lines_started_) + " reads " + std::to_string(value) + "V",
         expected_values() + " from the battery's voltage while the pass could read it");
    link_state_ = LinkState::Broken;
}

// ---- Passes ----

const Judge::Pass *Judge::pass(uint64_t number) const {
    if (number == 0 || number > passes_ || passes_ - number >= kPassesKept)
        return nullptr;
    return &kept_[(number - 1) % kPassesKept];
}

void Judge::chip_select(Time now, bool level) {
    settle_motor(now);
    if (!level && !cs_low_) {
        cs_low_ = true;
        cs_fall_ = now;
        position_at_cs_fall_ = probes_.vane_position();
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
        if (frames_ >= kBurstFrames) {
            const Frame &command = recent_[(frames_ - kBurstFrames) % kBurstFrames];
            const Frame &z_low = recent_[(frames_ - 2) % kBurstFrames];
            const Frame &z_high = recent_[(frames_ - 1) % kBurstFrames];
            if (command.mosi == kAxesBurst) {
                if (frames_ > kBurstFrames) {
                    // Transactions run together: the burst began with its command's frame.
                    cs_fall_ = command.start;
                    position_at_cs_fall_ = command.position;
                }
                pass_done(
                    cs_fall_, now,
                    static_cast<uint16_t>(z_low.miso | (static_cast<uint16_t>(z_high.miso) << 8)));
            }
        }
        last_cs_rise_ = now;
        position_at_last_cs_rise_ = probes_.vane_position();
    }
}

void Judge::spi_frame(Time start, uint8_t mosi, uint8_t miso) {
    if (!cs_low_)
        return;
    recent_[frames_ % kBurstFrames] = Frame{start, probes_.vane_position(), mosi, miso};
    ++frames_;
}

Judge::DutySet Judge::wind_duties(Pass &p) {
    DutySet wind = 0;
    p.wind_lo = 180;
    p.wind_hi = 0;
    if (!home_known_) {
        // No zero seen yet: any wind.
        p.wind_lo = 0;
        p.wind_hi = 180;
        for (int d = control_law::kDutyAtSail0; d <= control_law::kDutyAtSail90; ++d)
            wind = static_cast<DutySet>(wind | (1u << d));
        return wind;
    }
    // The wind: the counter from the vane's counts since homing, at the moment of the read.
    long lo = 0, hi = 0;
    probes_.vane_range(vane_from_, position_at_vane_from_, p.cs_fall, position_at_cs_fall_, lo, hi);
    const long d_lo = lo - home_hi_, d_hi = hi - home_lo_;
    const long span = std::min<long>(d_hi - d_lo, kCounterStates - 1);
    for (long d = 0; d <= span; ++d) {
        const int w = wind_of_count(counter_of(d_lo + d));
        p.wind_lo = std::min(p.wind_lo, w);
        p.wind_hi = std::max(p.wind_hi, w);
        wind = static_cast<DutySet>(wind | (1u << duty_of_sail(sail_of_wind(w))));
    }
    return wind;
}

void Judge::pass_done(Time cs_fall, Time cs_rise, uint16_t z) {
    ++passes_;
    if (link_state_ == LinkState::Sync) {
        // Joined late: the first pass whose line is still to come, after the last one's CR.
        const char last = last_byte_;
        if (last == '\r' || last == '\n') {
            lines_started_ = lines_ended_ = passes_ - 1;
            link_state_ = last == '\r' ? LinkState::Lf : LinkState::Prefix;
            text_pos_ = 0;
            first_judged_pass_ = passes_;
            first_judged_at_ = cs_fall;
        }
    }
    if (link_state_ != LinkState::Broken && link_state_ != LinkState::Sync &&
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
    window_known_ = std::min(window_known_ + 1, window_.size());
    uint32_t sum = 0;
    for (const uint32_t slot : window_)
        sum += slot;
    p.average = sum / window_.size();
    p.release_known = window_known_ == window_.size();
    p.release = p.release_known && p.average < kReleaseBelow;
    p.wind = wind_duties(p);
    p.duties = p.release ? static_cast<DutySet>(1u << kReleaseDuty) : p.wind;
    if (!p.release_known)
        p.duties = static_cast<DutySet>(p.duties | (1u << kReleaseDuty));
}

// ---- The servo ----

void Judge::servo_edge(Time now, bool level) {
    settle_motor(now);
    if (!level) {
        servo_fall_ = now;
        return;
    }
    if (servo_rise_ != vchip::kNever && servo_fall_ != vchip::kNever && servo_fall_ > servo_rise_)
        servo_period(servo_rise_, servo_fall_, now);
    servo_rise_ = now;
    check_motor(now, "while it runs");
}

std::string Judge::describe(uint64_t n, const Pass &q) const {
    char text[160];
    const std::string wind = "wind " + std::to_string(q.wind_lo) +
                             (q.wind_hi != q.wind_lo ? " to " + std::to_string(q.wind_hi) : "") +
                             " deg";
    std::snprintf(text, sizeof text, "pass %llu (%s, heel window average %u%s)",
                  static_cast<unsigned long long>(n), wind.c_str(), q.average,
                  !q.release_known ? ", not yet known"
                  : q.release      ? " < 4112: released"
                                   : "");
    return std::string(text);
}

void Judge::servo_period(Time rise, Time fall, Time next_rise) {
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
        return;  // passes far shorter than the period: nothing kept to judge it by
    if (joined_late_ && (first_judged_pass_ == 0 || k <= first_judged_pass_))
        return;           // before the first whole pass, what the servo was given is not known
    DutySet allowed = 1;  // no pulse
    std::string why = " before the loop's first pass";
    if (k > 0) {
        const Pass &p = *pass(k);
        const Pass *before = pass(k - 1);
        const DutySet earlier = before ? before->duties : (k == 1 ? DutySet{1} : DutySet{0});
        const bool earlier_release = before && before->release;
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
        if ((allowed & (1u << d)) != 0 &&
            probes_.servo_shows(rise, fall, next_rise, d == 0 ? 0 : compare_of_duty(d)))
            return;
    }
    fail("servo", rise,
         "pulse " + ms(fall - rise) + " in a period of " + ms(next_rise - rise) + " (compare " +
             std::to_string(compare) + ")",
         duties_text(allowed) + why);
}

// ---- The motor ----

void Judge::received(Time start, Time done, uint8_t data, bool good) {
    settle_motor(done);
    if (!good)
        return;  // not a good byte: the motor keeps the last one
    // Before the callback is installed the byte is read and dropped.
    const Time bit = (done - start) * 2 / 19;  // the stop bit's sample is 9.5 bits in
    const Time stop_end = done + bit / 2 + 1;
    if (install_lo_ == vchip::kNever || stop_end < install_lo_)
        return;
    const bool surely = install_hi_ != vchip::kNever && done >= install_hi_;
    const int command = static_cast<int8_t>(data);
    in_flight_ = InFlight{stop_end, command, surely};
    if (std::find(motor_allowed_.begin(), motor_allowed_.end(), command) == motor_allowed_.end())
        motor_allowed_.push_back(command);
    command_since_ = stop_end;
}

void Judge::settle(Time now) {
    settle_motor(now);
}

void Judge::settle_motor(Time now) {
    if (in_flight_ && now >= in_flight_->settles) {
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
        check_motor(now, "after its byte's stop bit");
    }
}

void Judge::check_motor(Time now, const char *when) {
    if (in_flight_)
        return;  // the ISR may or may not have run
    const double hz = probes_.motor_hz();
    std::string expected;
    for (const int command : motor_allowed_) {
        if (command == kAnyCommand)
            return;  // a command from before the observations: anything may stand
        bool dir = false;
        double duty = 0, freq = 0;
        if (command != kNoCommand) {
            dir = command >= 0;
            const int ticks = std::abs(command) * kMotorTicks / 100;
            duty = ticks >= kMotorTicks ? 100.0 : 100.0 * ticks / kMotorTicks;
            freq = ticks > 0 && ticks < kMotorTicks ? hz : 0.0;
        }
        if (probes_.motor_shows(dir, duty, freq))
            return;
        char text[128];
        std::snprintf(text, sizeof text, "%sdirection %s, duty %.3f %%, %.1f Hz (%s)",
                      expected.empty() ? "" : " or ", dir ? "high" : "low", duty, freq,
                      command_text(command).c_str());
        expected += text;
    }
    fail("motor", now, probes_.motor_seen() + " " + when, expected);
}

// ---- The end ----

void Judge::finish(Time now) {
    settle_motor(now);
    check_motor(now, "at the end of the run");
    if (lines_started_ > 0 && link_state_ != LinkState::Broken && link_state_ != LinkState::Sync &&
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
}

}  // namespace campaign
