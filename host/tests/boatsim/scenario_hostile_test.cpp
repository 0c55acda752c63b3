// What a user may feed boatsim, run as the user runs it: every scenario ends in bounded time,
// with exit 2 and the place of the fault when it is bad input, or with a normal run; a file past
// the size limit is refused before it is parsed; SIGTERM and Ctrl-C end a long run promptly with
// its outputs whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board/scenario.h"
#include "boatsim_process.h"

namespace {

using boatsim_process::Child;
using boatsim_process::slurp;

// Far above what any of these takes, even with the sanitizers: only a hang reaches it.
constexpr double kBound = 60.0;

class ScenarioRunFixture : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "hostile_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    struct Ran {
        int status;
        std::string out, err;
    };
    Ran run(const std::vector<std::string> &args) {
        Child child(args, path("out"), path("err"));
        EXPECT_TRUE(child.started());
        const int status = child.wait(kBound);
        return {status, slurp(path("out")), child.err()};
    }

    std::string dir_;
};

struct Hostile {
    const char *name;
    const char *content;
    int status;
    const char *said;  // a piece of stderr; the file's path always comes first when bad
};

class HostileScenario : public ScenarioRunFixture, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileScenario, EndsInBoundedTimeWithItsStatus) {
    const Hostile &h = GetParam();
    std::ofstream(path("s.json")) << h.content;
    const Ran r = run({"--scenario", path("s.json"), "--quiet"});
    ASSERT_NE(r.status, -1) << "still running after " << kBound << " s";
    EXPECT_EQ(r.status, h.status) << r.err;
    EXPECT_NE(r.err.find(h.said), std::string::npos) << r.err;
    if (h.status == 2) {
        EXPECT_EQ(r.err.find("boatsim: " + path("s.json") + ": "), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

const Hostile kHostile[] = {
    // Numbers no double holds: the library's refusal, placed.
    {"duration_past_a_double", R"({"duration_s": 1e400})", 2,
     "at /duration_s: expected a number a double can hold"},
    {"curve_value_past_a_double", R"({"heel_deg": [[0, 0], [1, -1e400]]})", 2,
     "at /heel_deg/1/1: expected a number a double can hold"},
    {"byte_past_a_double", R"({"serial_in": [[0, [1, 2e400]]]})", 2, "at /serial_in/0/1/1:"},
    // Times past the clock's bound, or before its start.
    {"duration_too_long", R"({"duration_s": 1e308})", 2,
     "at /duration_s: expected a duration in seconds above 0 and at most 1e6"},
    {"duration_just_too_long", R"({"duration_s": 1000000.001})", 2, "at most 1e6"},
    {"duration_zero", R"({"duration_s": 0})", 2, "above 0"},
    {"point_too_late", R"({"vane_deg": [[0, 0], [2e6, 10]]})", 2,
     "at /vane_deg/1/0: expected a time in seconds from 0 to 1e6"},
    {"point_before_zero", R"({"battery_v": [[-0.5, 12]]})", 2, "at /battery_v/0/0: expected"},
    {"point_before_the_previous", R"({"heel_deg": [[1, 0], [0.5, 2]]})", 2,
     "not before the previous point's"},
    {"burst_too_late", R"({"serial_in": [[1e8, [65]]]})", 2,
     "at /serial_in/0/0: expected a time in seconds from 0 to 1e6"},
    // Bytes outside what a signed or unsigned byte holds, or not whole.
    {"byte_past_uint64", R"({"serial_in": [[0, [65, 18446744073709551615]]]})", 2,
     "at /serial_in/0/1/1: expected an integer from -128 to 255"},
    {"byte_256", R"({"serial_in": [[0, [256]]]})", 2, "from -128 to 255"},
    {"byte_minus_129", R"({"serial_in": [[0, [-129]]]})", 2, "from -128 to 255"},
    {"byte_not_whole", R"({"serial_in": [[0, [1.5]]]})", 2, "at /serial_in/0/1/0"},
    {"byte_a_string", R"({"serial_in": [[0, ["A"]]]})", 2, "at /serial_in/0/1/0"},
    // Values past the documented bound, and nesting no key has.
    {"vane_past_the_bound", R"({"vane_deg": [[0, 0], [1, 0], [1, 1e13]]})", 2,
     "at /vane_deg/2/1: expected a number from -1e12 to 1e12"},
    {"nested_too_deep", R"({"accelerometer": [[[[[[1]]]]]]})", 2,
     "at /accelerometer/0/0/0: expected a number or a string, not a deeper array"},
    {"nested_in_a_point", R"({"vane_deg": [[0, [[[[[1]]]]]]]})", 2,
     "at /vane_deg/0/1: expected a number from -1e12 to 1e12"},
    {"burst_without_bytes", R"({"serial_in": [[0, 65]]})", 2,
     "at /serial_in/0/1: expected [bytes] or \"break\""},
    // Line faults and breaks: only the named faults, breaks of whole characters.
    {"fault_unknown", R"({"serial_in": [[0, [65], "parity"]]})", 2,
     "at /serial_in/0/2: expected \"framing\" or \"noise\""},
    {"fault_a_number", R"({"serial_in": [[0, [65], 3]]})", 2, "at /serial_in/0/2: expected"},
    {"burst_too_long", R"({"serial_in": [[0, [65], "noise", 1]]})", 2,
     "at /serial_in/0: expected a [time_s, [bytes]] pair"},
    {"break_without_length", R"({"serial_in": [[0, "break"]]})", 2, "at /serial_in/0: expected"},
    {"break_of_none", R"({"serial_in": [[0, "break", 0]]})", 2,
     "at /serial_in/0/2: expected a whole number of characters from 1 to 1000000"},
    {"break_too_long", R"({"serial_in": [[0, "break", 1000001]]})", 2, "from 1 to 1000000"},
    {"break_not_whole", R"({"serial_in": [[0, "break", 2.5]]})", 2, "from 1 to 1000000"},
    {"break_misspelt", R"({"serial_in": [[0, "brake", 2]]})", 2,
     "at /serial_in/0/1: expected [bytes] or \"break\""},
    {"peer_baud_too_low", R"({"peer_baud": 299})", 2,
     "at /peer_baud: expected a bit rate from 300 to 4500000"},
    {"peer_baud_a_string", R"({"peer_baud": "9600"})", 2, "at /peer_baud: expected a bit rate"},
    {"point_without_value", R"({"battery_v": [[0, 12], [1]]})", 2,
     "at /battery_v/1: expected a [time_s, value] pair of numbers"},
    {"not_json", R"({"duration_s": 1,)", 2, "not valid JSON"},
    {"empty", "", 2, "not valid JSON"},
    // Inputs that used to hang: a run, to its end.
    {"vane_jumps_1e12_degrees", R"({"duration_s": 2, "vane_deg": [[0, 0], [1, 0], [1, 1e12]]})", 0,
     ""},
    {"vane_spins_back_and_forth",
     R"({"duration_s": 0.05, "vane_deg": [[0, 0], [0.01, 1e12], [0.02, -1e12], [0.03, 7]]})", 0,
     ""},
    {"battery_point_past_a_picosecond",
     R"({"duration_s": 0.3, "battery_v": [[0, 12], [0.10200000000000001, 5]]})", 0, ""},
    {"battery_jump_past_a_picosecond",
     R"({"duration_s": 0.3, "battery_v": [[0, 12], [0.10200000000000001, 12],
                                          [0.10200000000000001, 5]]})",
     0, ""},
    {"burst_past_a_picosecond", R"({"duration_s": 0.3, "serial_in": [[0.10200000000000001, [1]]]})",
     0, ""},
};

INSTANTIATE_TEST_SUITE_P(Files, HostileScenario, testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

// Limits named exactly are taken: the bound is inclusive.
TEST(ScenarioBounds, TheLimitsThemselvesAreTaken) {
    const board::Scenario s = board::parse_scenario(
        R"({"duration_s": 1e6, "vane_deg": [[0, -1e12], [1e6, 1e12]],
            "serial_in": [[1e6, [-128, 255]]]})",
        "s.json");
    EXPECT_EQ(s.duration_s, 1e6);
    EXPECT_EQ(board::time_at_or_after(s.duration_s), vchip::kMaxTime);
    EXPECT_EQ(s.vane_deg.instants().back(), vchip::kMaxTime);
    ASSERT_EQ(s.serial_in.size(), 1u);
    EXPECT_EQ(s.serial_in[0].bytes, (std::vector<uint8_t>{0x80, 0xFF}));
}

// Points and bytes are read as they are parsed: a key given twice still counts once, the last.
TEST(ScenarioBounds, AKeyGivenTwiceKeepsOnlyItsLastValue) {
    const board::Scenario s = board::parse_scenario(
        R"({"serial_in": [[0, [1]]], "vane_deg": [[0, 1]], "serial_in": [[2, [3, 4]]],
            "vane_deg": [[0, 2], [1, 3]]})",
        "s.json");
    ASSERT_EQ(s.serial_in.size(), 1u);
    EXPECT_EQ(s.serial_in[0].t_s, 2.0);
    EXPECT_EQ(s.serial_in[0].bytes, (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(s.vane_deg.points(), (std::vector<std::pair<double, double>>{{0, 2}, {1, 3}}));
}

// The size is checked before a byte is parsed; what has no size is counted as it is read.
using ScenarioFileSize = ScenarioRunFixture;

TEST_F(ScenarioFileSize, SixtyFourMebibytesAreReadAndOneByteMoreIsNot) {
    const std::string scenario = R"({"duration_s": 0.01})";
    for (const uint64_t size : {board::kMaxScenarioBytes, board::kMaxScenarioBytes + 1}) {
        {
            std::ofstream out(path("big.json"), std::ios::binary);
            out << scenario << std::string(size - scenario.size(), ' ');
        }
        const Ran r = run({"--scenario", path("big.json"), "--quiet"});
        if (size == board::kMaxScenarioBytes) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("at most 64 MiB"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ScenarioFileSize, WhatIsNoRegularFileIsBoundedOrRefused) {
    struct Case {
        std::string path;
        const char *said;
    };
    for (const Case &c : {Case{"/dev/zero", "at most 64 MiB"}, Case{dir_, "is a directory"},
                          Case{path("missing.json"), "cannot be read"}}) {
        const Ran r = run({"--scenario", c.path, "--quiet"});
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_NE(r.err.find(c.path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

// A run of the longest length, stopped by a signal: it ends within the bound (the report quotes
// the figure), with the shell's status for that signal and every output whole up to then.
struct Stop {
    const char *name;
    int signal;
    const char *scenario;
    bool image;
    bool vcd;
};

class BoatsimSignal : public ScenarioRunFixture, public testing::WithParamInterface<Stop> {};

TEST_P(BoatsimSignal, EndsTheRunPromptlyWithItsOutputsWhole) {
    const Stop &c = GetParam();
    std::ofstream(path("s.json")) << c.scenario;
    std::vector<std::string> args = {"--scenario",  path("s.json"), "--trace",
                                     path("t.csv"), "--serial-log", path("s.log")};
    std::vector<const char *> outputs = {"t.csv", "s.log"};
    if (c.vcd) {  // tens of megabytes a second with the vane spinning: only on a calm run
        args.insert(args.end(), {"--vcd", path("w.vcd")});
        outputs.push_back("w.vcd");
    }
#ifdef ORVANEL_IMAGE_ELF
    if (c.image) {
        args.push_back("--image");
        args.push_back(ORVANEL_IMAGE_ELF);
    }
#else
    if (c.image)
        GTEST_SKIP() << "no image in this build";
#endif
    Child child(args, path("out"), path("err"));
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto sent = std::chrono::steady_clock::now();
    child.signal(c.signal);
    const int status = child.wait(kBound);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    RecordProperty("seconds_to_stop", std::to_string(took));
    ASSERT_NE(status, -1) << "still running after " << kBound << " s";
    EXPECT_EQ(status, 128 + c.signal) << child.err();
    EXPECT_LT(took, 5.0);
    EXPECT_NE(child.err().find("stopped early"), std::string::npos) << child.err();
    for (const char *name : outputs) {
        // Empty is whole too: a slow build may stop before the boat has sent a byte.
        const std::string text = slurp(path(name));
        EXPECT_TRUE(std::filesystem::exists(path(name))) << name;
        EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends in a whole line";
    }
    const std::string trace = slurp(path("t.csv"));
    const std::string last = trace.substr(trace.rfind('\n', trace.size() - 2) + 1);
    EXPECT_EQ(std::count(last.begin(), last.end(), ','), 14) << last;
    EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2) << "the header and a row at least";
}

const char kCalm[] = R"({"duration_s": 1e6})";
// 4e10 counts a second: the vane's pins change once per period of TIM2's fastest clock.
const char kSpinning[] = R"({"duration_s": 1e6, "vane_deg": [[0, 0], [100, 1e12]]})";

INSTANTIATE_TEST_SUITE_P(
    Runs, BoatsimSignal,
    testing::Values(Stop{"term_host", SIGTERM, kCalm, false, true},
                    Stop{"int_host", SIGINT, kCalm, false, true},
                    Stop{"term_host_spinning_vane", SIGTERM, kSpinning, false, false},
                    Stop{"term_image", SIGTERM, kCalm, true, true},
                    Stop{"int_image", SIGINT, kCalm, true, true},
                    Stop{"term_image_spinning_vane", SIGTERM, kSpinning, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
