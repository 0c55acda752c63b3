#include "live_view.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "board/sail_servo.h"
#include "board/serial_peer.h"
#include "control_law.h"
#include "simulation.h"

namespace boatsim::live {

namespace {
// How often the run looks up for controls and the wall clock: fine enough for pacing at 1x and
// a prompt answer to a slider, coarse enough to cost nothing at full speed.
constexpr vchip::Time kPoll = 5 * vchip::kMs;
// The strip charts' resolution, in simulated time, and the most a frame carries (30 s of them).
constexpr vchip::Time kSampleEvery = 100 * vchip::kMs;
constexpr size_t kMostSamples = 300;
// Frames go out at 30 a second of wall time, whatever the pace of the run.
constexpr auto kFrameEvery = std::chrono::microseconds(1'000'000 / 30);
// The link's text a frame carries at most; at full speed the boat sends far more than a page can
// show, and the console keeps the tail.
constexpr size_t kMostText = 8 << 10;
// A step lasts one loop pass: up to the end of the next line the boat begins, or this long while
// the link is silent (homing).
constexpr vchip::Time kLongestStep = vchip::kS;
// Behind the wall clock by more than this (a slow host, a pause in the debugger), the pace starts
// again from now rather than rushing to catch up.
constexpr auto kMostBehind = std::chrono::milliseconds(250);

void put_utf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

nlohmann::json optional_number(const std::optional<int> &v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

double rounded(double v, double step) {
    return std::round(v / step) * step;
}
}  // namespace

std::string terminal_text(uint8_t byte) {
    std::string out;
    if (byte == '\r')
        return out;
    if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F))
        out += static_cast<char>(byte);
    else if (byte >= 0xA0)
        put_utf8(out, byte);
    else
        put_utf8(out, 0xFFFD);
    return out;
}

std::string frame_json(const board::Observation &o, double sail_from_pulse_deg, bool released,
                       bool paused, double speed, const std::deque<Sample> &samples,
                       const std::string &text, double vane_index_awa_deg) {
    nlohmann::json f;
    f["t"] = o.t_s;
    f["paused"] = paused;
    f["speed"] = speed > 0 ? nlohmann::json(speed) : nlohmann::json("max");
    f["vane"] = rounded(o.vane_deg, 0.01);
    f["heel"] = rounded(o.heel_deg, 0.01);
    f["battery"] = rounded(o.battery_v, 0.001);
    f["wind"] = optional_number(o.wind_deg);
    f["sail"] = optional_number(o.sail_deg);
    f["sail_pulse"] = rounded(sail_from_pulse_deg, 0.1);
    f["servo_ms"] = rounded(o.servo_pulse_ms, 0.001);
    f["moy"] = o.moy ? nlohmann::json(*o.moy) : nlohmann::json(nullptr);
    f["threshold"] = control_law::kReleaseBelow;
    f["released"] = released;
    f["duty"] = rounded(o.motor_duty_pct, 0.1);
    f["dir"] = o.motor_dir ? "forward" : "reverse";
    f["hz"] = rounded(o.motor_freq_hz, 1);
    if (o.world) {
        // The trace's world columns, and where the vane points on the hull, for the top view.
        const board::WorldView &w = *o.world;
        f["world"] = {{"heading_deg", rounded(w.heading_deg, 0.01)},
                      {"wind_from_deg", rounded(w.wind_from_deg, 0.01)},
                      {"wind_mps", rounded(w.wind_mps, 0.001)},
                      {"awa_deg", rounded(w.awa_deg, 0.01)},
                      {"boom_deg", rounded(w.boom_deg, 0.01)},
                      {"heel_deg", rounded(o.heel_deg, 0.01)},
                      {"heeling_moment_nm", rounded(w.heeling_moment_nm, 0.0001)},
                      {"aoa_deg", rounded(w.aoa_deg, 0.01)},
                      {"drive_n", rounded(w.drive_n, 0.0001)},
                      {"vane_on_hull_deg", rounded(o.vane_deg + vane_index_awa_deg, 0.01)},
                      {"capsizes", w.capsizes},
                      {"knocked_down", w.knocked_down}};
    }
    nlohmann::json s = nlohmann::json::array();
    for (const Sample &p : samples) {
        s.push_back({rounded(p.t_s, 0.001), rounded(p.vane_deg, 0.1), rounded(p.sail_deg, 0.1),
                     p.moy, rounded(p.heel_deg, 0.1), rounded(p.motor_pct, 0.1),
                     rounded(p.heading_deg, 0.1)});
    }
    f["samples"] = std::move(s);
    f["text"] = text;
    return f.dump();
}

LiveView::LiveView(board::Board &board, FirmwareRunner &firmware, LiveServer &server, double speed)
    : board_(board),
      firmware_(firmware),
      server_(server),
      speed_(speed),
      next_frame_(Clock::now()),
      anchor_wall_(Clock::now()),
      poll_(board.chip().scheduler, [this] { poll(); }),
      sample_(board.chip().scheduler, [this] { sample(); }) {
    board.peer().on_receive([this](const board::PeerByte &b) {
        text_ += terminal_text(b.byte);
        if (text_.size() > kMostText)
            text_.erase(0, text_.size() - kMostText);
        if (line_start_ == vchip::kNever)
            line_start_ = b.start;
        if (b.byte != '\n')
            return;
        // The end of a line begun since the step began ends the loop pass being stepped.
        if (stepping_ && line_start_ >= step_from_)
            poll_.schedule_at(board_.chip().now());
        line_start_ = vchip::kNever;
    });
    poll_.schedule_at(0);
    sample_.schedule_at(0);
}

bool LiveView::stopping() {
    if (boatsim::stop_signal() != 0 || reset_) {
        firmware_.request_stop();
        return true;
    }
    return false;
}

std::optional<std::string> apply_to_world(board::Board &board, const Control &c) {
    const bool world = board.world() != nullptr;
    switch (c.kind) {
        case ControlKind::Wind:
            // In a world the slider sets where the true wind blows from; on a bench, the vane.
            return world ? board.take_over_true_wind(c.value, std::nullopt) : std::nullopt;
        case ControlKind::WindSpeed:
            return board.take_over_true_wind(std::nullopt, c.value);
        case ControlKind::Gust:
            return board.add_gust();
        case ControlKind::Heel:
            return world ? std::optional<std::string>("the world heels the boat, not a slider")
                         : std::nullopt;
        default:
            return std::nullopt;
    }
}

void LiveView::apply(const Control &c) {
    if (const auto problem = apply_to_world(board_, c)) {
        server_.warn_control(*problem);
        return;
    }
    if (board_.world() && (c.kind == ControlKind::Wind || c.kind == ControlKind::Heel))
        return;  // taken by the world
    switch (c.kind) {
        case ControlKind::WindSpeed:
        case ControlKind::Gust:
            break;  // the world's
        case ControlKind::Steer:
            steering_ = static_cast<uint8_t>(static_cast<int>(c.value) & 0xFF);
            break;
        case ControlKind::Wind:
            board_.take_over(board::Input::Vane, c.value);
            break;
        case ControlKind::Heel:
            board_.take_over(board::Input::Heel, c.value);
            break;
        case ControlKind::Battery:
            board_.take_over(board::Input::Battery, c.value);
            break;
        case ControlKind::Pause:
            paused_ = true;
            stepping_ = false;
            break;
        case ControlKind::Resume:
            paused_ = false;
            stepping_ = false;
            anchor_wall_ = Clock::now();
            anchor_sim_ = board_.chip().now();
            break;
        case ControlKind::Step:
            // From a pause: one pass, then paused again.
            paused_ = false;
            stepping_ = true;
            step_from_ = board_.chip().now();
            poll_.schedule_at(step_from_ + kLongestStep);
            break;
        case ControlKind::Reset:
            reset_ = true;
            break;
    }
}

void LiveView::take_controls() {
    for (const Control &c : server_.take_controls())
        apply(c);
    steer();
}

void LiveView::steer() {
    if (steering_ && board_.peer().waiting() == 0) {
        board_.peer().send({*steering_});
        steering_.reset();
    }
}

void LiveView::publish() {
    const board::Observation o = board_.observe(firmware_);
    double sail_from_pulse = 0;
    bool pulse_at_release = false;
    if (o.servo_period_ms > 0) {
        // The firmware's law backwards: 5 % of the period at sail 0, 10 % at 90 degrees.
        const double duty = 100.0 * o.servo_pulse_ms / o.servo_period_ms;
        sail_from_pulse = control_law::sail_of_duty(duty);
        pulse_at_release = std::fabs(duty - control_law::kDutyAtSail0) < 0.05;
    }
    // Let go: the release pulse on the pin, while the window of Z words is below its threshold
    // (a sail at 0 by the wind law is not let go); the pulse alone where the image has no symbol
    // for the window.
    const bool released = pulse_at_release && (!o.moy || *o.moy < control_law::kReleaseBelow);
    const double index_awa =
        board_.world() ? board_.world()->world().params().vane_index_awa_deg : 0.0;
    server_.publish(
        frame_json(o, sail_from_pulse, released, paused_, speed_, samples_, text_, index_awa),
        text_);
    samples_.clear();
    text_.clear();
}

void LiveView::sample() {
    const board::Observation o = board_.observe(firmware_);
    samples_.push_back({o.t_s, o.vane_deg, o.sail_deg ? static_cast<double>(*o.sail_deg) : 0.0,
                        o.moy ? static_cast<double>(*o.moy) : 0.0, o.heel_deg,
                        o.motor_dir ? o.motor_duty_pct : -o.motor_duty_pct,
                        o.world ? o.world->heading_deg : 0.0});
    if (samples_.size() > kMostSamples)
        samples_.pop_front();
    sample_.schedule_in(kSampleEvery);
}

void LiveView::hold() {
    while (paused_ && !stopping()) {
        if (Clock::now() >= next_frame_) {
            publish();
            next_frame_ = Clock::now() + kFrameEvery;
        }
        server_.wait_for_control(
            std::chrono::duration_cast<std::chrono::milliseconds>(kFrameEvery));
        take_controls();
    }
    anchor_wall_ = Clock::now();
    anchor_sim_ = board_.chip().now();
}

// At `speed_`, the run waits for the wall clock; the browsers' controls are taken as it waits.
void LiveView::pace() {
    const Clock::time_point target =
        anchor_wall_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           vchip::to_seconds(board_.chip().now() - anchor_sim_) / speed_));
    const Clock::time_point now = Clock::now();
    if (now - target > kMostBehind) {
        anchor_wall_ = now;
        anchor_sim_ = board_.chip().now();
        return;
    }
    while (Clock::now() < target && !paused_ && !stopping()) {
        std::this_thread::sleep_until(std::min(target, next_frame_));
        if (Clock::now() >= next_frame_) {
            publish();
            next_frame_ = Clock::now() + kFrameEvery;
        }
        take_controls();
    }
}

void LiveView::poll() {
    if (stepping_) {
        // The pass is over (its line ended, or the step's longest wait).
        stepping_ = false;
        paused_ = true;
    }
    take_controls();
    if (stopping())
        return;
    if (paused_)
        hold();
    if (stopping())
        return;
    if (Clock::now() >= next_frame_) {
        publish();
        next_frame_ = Clock::now() + kFrameEvery;
    }
    if (speed_ > 0)
        pace();
    if (stopping())
        return;
    if (!stepping_ || poll_.when() <= board_.chip().now())
        poll_.schedule_in(kPoll);
}

}  // namespace boatsim::live
