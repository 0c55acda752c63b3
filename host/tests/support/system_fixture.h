// System tests: the firmware on the virtual board, following a scenario, judged by what the
// devices around the chip saw.
#ifndef ORVANEL_TESTS_SYSTEM_FIXTURE_H
#define ORVANEL_TESTS_SYSTEM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/serial_peer.h"
#include "firmware_runner.h"
#include "recorders.h"

// Every test runs once per firmware build: the sources built for the host, and the image that
// would be flashed, on the instruction-set simulator, where it was built.
enum class Build { Host, Image };

inline void PrintTo(Build b, std::ostream *os) {
    *os << (b == Build::Host ? "host build" : "image");
}

inline std::string build_name(const ::testing::TestParamInfo<Build> &info) {
    return info.param == Build::Host ? "HostBuild" : "Image";
}

// The image the build made, or the one ORVANEL_TEST_IMAGE names: the image's system tests then
// run on another build of it (the -O0, -O2 and clang images of cmake/image_from_host.cmake).
inline std::string image_path() {
    if (const char *other = std::getenv("ORVANEL_TEST_IMAGE"); other != nullptr && *other != '\0')
        return other;
#ifdef ORVANEL_IMAGE_ELF
    return ORVANEL_IMAGE_ELF;
#else
    return "";
#endif
}

inline std::vector<Build> all_builds() {
    if (image_path().empty())
        return {Build::Host};
    return {Build::Host, Build::Image};
}

// The builds a planted fault's variants exist for: the image's only where the build made them.
inline std::vector<Build> planted_builds() {
#ifdef ORVANEL_PLANTED_IMAGES
    return all_builds();
#else
    return {Build::Host};
#endif
}

// The board and the firmware of one run, for a test that says which build it runs.
class SystemRun : public ::testing::Test {
  protected:
    virtual Build build() const = 0;

    static constexpr double kMs = 1e-3;

    // Observations are taken at the given times (seconds), then the firmware runs to the end.
    // `wire` sees the board before the firmware starts, to attach probes of its own.
    void run(const board::Scenario &scenario, const std::vector<double> &sample_times = {},
             const std::function<void(board::Board &)> &wire = {}) {
        board_ = std::make_unique<board::Board>(scenario, 1);
        peer_log_ = std::make_unique<PeerRecorder>(board_->peer());
        if (wire)
            wire(*board_);
        runner_ = boatsim::make_runner(*board_, build() == Build::Image ? image_path() : "");
        std::vector<std::unique_ptr<vchip::Event>> events;
        for (double t : sample_times) {
            events.push_back(std::make_unique<vchip::Event>(board_->chip().scheduler, [this] {
                samples.push_back(board_->observe(*runner_));
            }));
            events.back()->schedule_at(seconds(t));
        }
        runner_->run(seconds(scenario.duration_s));
        EXPECT_TRUE(board_->chip().findings.empty()) << board_->chip().findings.report();
    }

    static vchip::Time seconds(double s) { return static_cast<vchip::Time>(s * 1e12 + 0.5); }
    board::Board &board() { return *board_; }
    // Every byte the peer made out, in order.
    const std::vector<board::PeerByte> &received() const { return peer_log_->received; }

    // What a terminal on the link shows.
    std::string received_text() const {
        std::string s;
        for (const auto &b : peer_log_->received)
            s += static_cast<char>(b.byte);
        return s;
    }
    // Start times of the received bytes that open a line equal to `line`.
    std::vector<double> line_starts(const std::string &line) const {
        const auto &bytes = peer_log_->received;
        const std::string text = received_text();
        std::vector<double> starts;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            starts.push_back(vchip::to_seconds(bytes[at].start));
        }
        return starts;
    }

    std::vector<board::Observation> samples;

  private:
    std::unique_ptr<board::Board> board_;
    std::unique_ptr<boatsim::FirmwareRunner> runner_;
    std::unique_ptr<PeerRecorder> peer_log_;
};

class SystemTest : public SystemRun, public ::testing::WithParamInterface<Build> {
  protected:
    Build build() const override { return GetParam(); }
};

// On the index while the firmware homes (about 2.3 ms after reset, once the crystal and the PLL
// have started), then the wind at 135 degrees before the loop starts: sail 60, 8 %.
inline const board::Curve kHomeThenBeamReach({{0.0, 0.0}, {0.010, 0.0}, {0.012, 135.0}});

// Holds each value for `hold_s`, one after the other, from t = 0, moving from one to the next
// over the first millisecond of each hold: a swing as sudden as a vane makes, which its
// encoder's edges still reach TIM2 one by one (a jump in no time would show only its phases).
inline board::Curve steps(const std::vector<double> &values, double hold_s) {
    constexpr double kSwing = 0.001;
    std::vector<std::pair<double, double>> points;
    for (size_t k = 0; k < values.size(); ++k) {
        points.emplace_back(static_cast<double>(k) * hold_s + (k ? kSwing : 0.0), values[k]);
        points.emplace_back(static_cast<double>(k + 1) * hold_s, values[k]);
    }
    return board::Curve(std::move(points));
}

#endif
