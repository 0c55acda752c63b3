// The campaign's invariants: the boat's firmware holds them on a range of small scenarios, and a
// firmware with a planted fault breaks the one the fault is about, on both builds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/scenario.h"
#include "board/board.h"
#include "campaign/checker.h"
#include "campaign/run_checked.h"
#include "firmware_runner.h"
#include "system_fixture.h"

extern char **environ;

namespace {

struct Scene {
    const char *name;
    const char *json;
};

// Homing early, then the wind on the quarter: a sail of 60 degrees, 8 %, far from the release's
// 5 %, so that the release and the law are both in sight.
#define HOMED_THEN_QUARTER R"("vane_deg": [[0.0, 20.0], [0.4, -3.0], [1.0, 135.0]])"

const Scene kScenes[] = {
    {"Clean", R"({"duration_s": 4, )" HOMED_THEN_QUARTER R"(})"},
    {"Demo", nullptr},
    {"Steering", R"({"duration_s": 3, )" HOMED_THEN_QUARTER
                 R"(, "serial_in": [[0.3, [10]], [0.5, [-128, 127, 0, 100, -100, 1, -1]],
                     [1.0, [50]], [1.5, [-50]], [2.0, [0]]]})"},
    {"HostileLink", R"({"duration_s": 3, )" HOMED_THEN_QUARTER R"(, "peer_baud": 9792,
                    "serial_in": [[1.0, [77, 12]], [1.5, [99], "framing"], [1.8, [33], "noise"],
                                  [2.0, "break", 3], [2.5, [-20]]]})"},
    {"AccelerometerAbsent", R"({"duration_s": 2, "accelerometer": "absent", )" HOMED_THEN_QUARTER
                            R"(, "serial_in": [[1.0, [77]]]})"},
    {"SlowCrystal", R"({"duration_s": 2, "crystal_startup_ms": 30, )" HOMED_THEN_QUARTER R"(})"},
    {"DeadCrystal", R"({"duration_s": 3, "crystal": "dead", )" HOMED_THEN_QUARTER
                    R"(, "serial_in": [[1.5, [40]]]})"},
    {"NoisyCapsize", R"({"duration_s": 4, "accel_noise_counts": 600, )" HOMED_THEN_QUARTER
                     R"(, "heel_deg": [[0.0, 0.0], [1.0, 0.0], [1.5, 120.0], [3.0, 0.0]]})"},
    {"LowBattery",
     R"({"duration_s": 3, "battery_v": [[0.0, 14.0], [3.0, 0.0]], )" HOMED_THEN_QUARTER R"(})"},
    {"SpinningVane", R"({"duration_s": 3, "vane_deg": [[0.0, 20.0], [0.4, -3.0], [1.5, 1500.0],
                     [2.5, -900.0]]})"},
    {"NeverHomed", R"({"duration_s": 1, "vane_deg": [[0.0, 20.0]], "serial_in": [[0.5, [9]]]})"},
};

void PrintTo(const Scene &s, std::ostream *os) {
    *os << s.name;
}

board::Scenario scenario_of(const Scene &s) {
    return s.json ? board::parse_scenario(s.json, s.name) : board::demo_scenario();
}

// Each run in its own test: the host build's firmware starts from reset once per process.
class CheckedRunHolds : public ::testing::TestWithParam<std::tuple<Build, Scene>> {};

TEST_P(CheckedRunHolds, OnTheBoatsFirmware) {
    const auto &[build, scene] = GetParam();
    campaign::RunOptions options;
    options.image_path = build == Build::Image ? image_path() : "";
    options.seed = 7;
    const board::Scenario scenario = scenario_of(scene);
    const campaign::RunResult r = campaign::run_checked(scenario, options);
    EXPECT_EQ(r.error, "");
    ASSERT_FALSE(r.violation) << r.violation->invariant << " at " << r.violation->t_s << " s: seen "
                              << r.violation->seen << "; expected " << r.violation->expected;
    // What this holds is that the run went to its end and stopped there, not how far past it the
    // last instructions reach, which moves with the code's layout. Never short of the end; the
    // host build stops at the very end, at the access that crosses it; the image after the block
    // under way, and its core looks at the time at least once a chunk of 1 ms of its own.
    const double end = vchip::to_seconds(board::time_at_or_after(scenario.duration_s));
    EXPECT_GE(r.simulated_s, end) << "ended before its end";
    if (build == Build::Host)
        EXPECT_EQ(r.simulated_s, end);
    else
        EXPECT_LT(r.simulated_s - end, 1e-3) << "ran on past its end";
    if (std::string(scene.name) == "NeverHomed") {
        EXPECT_EQ(r.link_bytes, "");
    } else {
        EXPECT_EQ(r.link_bytes.rfind("bonjour bateau\r\nTension de la pile : ", 0), 0u);
        EXPECT_GT(r.link_bytes.size(), 200u);  // a dead crystal sends at a ninth of the rate
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CheckedRunHolds,
    ::testing::Combine(::testing::ValuesIn(all_builds()), ::testing::ValuesIn(kScenes)),
    [](const ::testing::TestParamInfo<std::tuple<Build, Scene>> &info) {
        return std::string(std::get<0>(info.param) == Build::Host ? "HostBuild_" : "Image_") +
               std::get<1>(info.param).name;
    });

// An image that is not there is an error of the run, not a verdict.
TEST(CheckedRunErrors, MissingImageIsAnError) {
    campaign::RunOptions options;
    options.image_path = "/nonexistent/orvanel.elf";
    const campaign::RunResult r = campaign::run_checked(board::demo_scenario(), options);
    EXPECT_NE(r.error.find("/nonexistent/orvanel.elf"), std::string::npos) << r.error;
    EXPECT_FALSE(r.violation);
}

// ---- Planted faults, run as programs of their own ----
#ifdef ORVANEL_PLANTED_VARIANTS

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs `program` with `args`, killed after a minute.
Outcome run_program(const std::string &program, const std::vector<std::string> &args) {
    const std::string out_path = testing::TempDir() + "checked_run_" + std::to_string(getpid());
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    Outcome o;
    const int spawned = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
        return o;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(out_path);
    std::stringstream text;
    text << in.rdbuf();
    o.out = text.str();
    unlink(out_path.c_str());
    return o;
}

std::string write_scenario(const std::string &name, const char *json) {
    const std::string path =
        testing::TempDir() + "planted_" + name + "_" + std::to_string(getpid()) + ".json";
    std::ofstream(path) << json;
    return path;
}

struct Planted {
    const char *variant;
    const char *invariant;  // the one it breaks
    const char *json;       // a scenario that exercises it
};

// The release held for seconds with the sail on the quarter: the wind's 8 % slips through the
// pre-mend order within a few periods.
const char kLongRelease[] =
    R"({"duration_s": 6, )" HOMED_THEN_QUARTER
    R"(, "heel_deg": [[0.0, 0.0], [1.5, 0.0], [1.8, 75.0], [5.5, 75.0], [5.8, 0.0]]})";
// The wind sweeping through the sail's bands, and steering bytes of both signs.
const char kSweepAndSteer[] = R"({"duration_s": 3,
    "vane_deg": [[0.0, 20.0], [0.4, -3.0], [3.0, 180.0]],
    "serial_in": [[1.0, [50]], [1.5, [-50]], [2.0, [25]]]})";

const Planted kPlanted[] = {
    {"release_order", "servo", kLongRelease},  {"sail_law", "servo", kSweepAndSteer},
    {"motor_table", "motor", kSweepAndSteer},  {"battery_scale", "link", kSweepAndSteer},
    {"adc_clock", "findings", kSweepAndSteer}, {"no_homing", "link", kSweepAndSteer},
};

void PrintTo(const Planted &p, std::ostream *os) {
    *os << p.variant;
}

class PlantedFault : public ::testing::TestWithParam<std::tuple<Build, Planted>> {
  protected:
    // checked_run for the host build or the image, of the firmware named (empty: the boat's own).
    Outcome check(const std::string &variant, const std::string &scenario) const {
        const std::string dir = CHECKED_RUN_DIR;
        std::vector<std::string> args{"--scenario", scenario, "--seed", "5"};
        if (std::get<0>(GetParam()) == Build::Host)
            return run_program(
                dir + "/checked_run" + (variant.empty() ? "" : "_planted_" + variant), args);
        args.push_back("--image");
        args.push_back(variant.empty() ? image_path() : dir + "/planted_" + variant + ".elf");
        return run_program(dir + "/checked_run", args);
    }
};

TEST_P(PlantedFault, BreaksItsInvariantWhereTheBoatsFirmwareHolds) {
    const Planted &p = std::get<1>(GetParam());
    const std::string scenario = write_scenario(p.variant, p.json);
    const Outcome planted = check(p.variant, scenario);
    EXPECT_EQ(planted.status, 1) << planted.out;
    EXPECT_EQ(planted.out.rfind(std::string("violated: ") + p.invariant + " at ", 0), 0u)
        << planted.out;
    const Outcome own = check("", scenario);
    EXPECT_EQ(own.status, 0) << own.out;
    EXPECT_EQ(own.out, "holds\n");
    unlink(scenario.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PlantedFault,
    ::testing::Combine(::testing::ValuesIn(planted_builds()), ::testing::ValuesIn(kPlanted)),
    [](const ::testing::TestParamInfo<std::tuple<Build, Planted>> &info) {
        return std::string(std::get<0>(info.param) == Build::Host ? "HostBuild_" : "Image_") +
               std::get<1>(info.param).variant;
    });
#endif

}  // namespace

namespace {

// The world's invariants from the checker's side, on both builds: a knock-down counts against
// the boat only where the run's wind stays below the design wind. Here the wind is taken over
// from outside the scenario, as the live view's slider does, so the checker, which weighs the
// scenario's own wind, sees a capsize in a run it holds to none; the same knock-down in a
// scenario that blows that hard itself is no violation.
// The host build's firmware starts from reset once per process: one run per test.
class WorldChecker : public testing::TestWithParam<std::tuple<Build, bool>> {};

TEST_P(WorldChecker, AKnockDownBelowTheDesignWindIsACapsizeAndAboveItIsNot) {
    const auto [build, scripted] = GetParam();
    {
        board::Scenario s;
        s.duration_s = 12;
        board::WorldSetup w;
        w.wind_from_deg = {{0.0, 90.0}};
        w.wind_mps =
            scripted ? std::vector<std::pair<double, double>>{{0.0, 2.0}, {4.0, 2.0}, {4.5, 28.0}}
                     : std::vector<std::pair<double, double>>{{0.0, 2.0}};
        s.world = w;
        board::Board board(s, 1);
        const auto runner = boatsim::make_runner(board, build == Build::Image ? image_path() : "");
        campaign::Checker checker(board);
        vchip::Event storm(board.chip().scheduler,
                           [&] { board.take_over_true_wind(std::nullopt, 28.0); });
        if (!scripted)
            storm.schedule_at(board::time_at_or_after(4.0));
        runner->run(board::time_at_or_after(s.duration_s));
        checker.finish();
        ASSERT_GT(board.world()->capsizes(), 0u) << "the storm knocks the boat down";
        if (scripted) {
            EXPECT_FALSE(checker.violation().has_value()) << checker.violation()->seen;
        } else {
            ASSERT_TRUE(checker.violation().has_value());
            EXPECT_EQ(checker.violation()->invariant, "capsize");
            EXPECT_GT(checker.violation()->t_s, 4.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, WorldChecker,
                         testing::Combine(testing::ValuesIn(all_builds()), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Build, bool>> &info) {
                             return std::string(std::get<0>(info.param) == Build::Host ? "HostBuild"
                                                                                       : "Image") +
                                    (std::get<1>(info.param) ? "_ItsOwnStorm" : "_TakenOver");
                         });

}  // namespace
