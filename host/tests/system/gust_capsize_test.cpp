// What the heel guard's release is for, on both builds: a gust that knocks the boat down when the
// sail is never let go (the planted no_release variant), and that the present firmware rides out
// by letting the sail go at its limit. The boat is one the release can save: its knock-down at 70
// degrees, close above the guard's limit, a shallow bulb and a well damped roll; the gust strikes
// 73 degrees off the bow, from 8 m/s to 26 or 27 within a second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boatsim_process.h"
#include "system_fixture.h"

namespace {
namespace fs = std::filesystem;

struct Gust {
    double extra_mps, rise_s;
};

void PrintTo(const Gust &g, std::ostream *os) {
    *os << g.extra_mps << " m/s in " << g.rise_s << " s";
}

std::string scenario(const Gust &g) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"duration_s\": 12, \"world\": {\"wind_from_deg\": [[0, 73]], \"wind_mps\": "
                  "[[0, 8]], \"roll_damping_ratio\": 0.6, \"knockdown_deg\": 70, "
                  "\"bulb_depth_m\": 0.2, \"ballast_kg\": 2.4, \"gusts\": [{\"t_s\": 3, "
                  "\"rise_s\": %g, \"hold_s\": 5, \"fall_s\": 1, \"extra_mps\": %g}]}}",
                  g.rise_s, g.extra_mps);
    return text;
}

// The capsizes boatsim's summary counts for the scenario on `program` (and `image`), -1 if the
// run did not end well within a minute or said nothing of the world.
long capsizes(const std::string &program, const std::string &image, const std::string &file) {
    std::vector<std::string> args{"--scenario", file};
    if (!image.empty())
        args.insert(args.end(), {"--image", image});
    const std::string err = file + ".err";
    boatsim_process::Child run(args, "/dev/null", err, program);
    const int status = run.started() ? run.wait(60) : -1;
    const std::string text = run.err();
    fs::remove(err);
    if (status != 0)
        return -1;
    const std::string mark = "boatsim: world: ";
    const size_t at = text.find(mark);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + mark.size()));
}

class GustCapsize : public testing::TestWithParam<std::tuple<Build, Gust>> {};

TEST_P(GustCapsize, KnocksDownTheBoatThatNeverLetsGoAndNotThePresentFirmware) {
    const auto &[build, gust] = GetParam();
    const std::string dir = CHECKED_RUN_DIR;
    const std::string planted = dir + "/boatsim_planted_no_release";
    if (!fs::exists(planted))
        GTEST_SKIP() << "the planted-fault variants were not built (python3 missing)";
    const std::string file = testing::TempDir() + "gust_capsize_" + std::to_string(getpid()) + "_" +
                             std::to_string(static_cast<int>(gust.extra_mps * 10)) + "_" +
                             std::to_string(static_cast<int>(gust.rise_s * 10)) + ".json";
    std::ofstream(file) << scenario(gust);
    const bool image = build == Build::Image;
    const long present = capsizes(BOATSIM_PATH, image ? image_path() : "", file);
    const long never_lets_go = image ? capsizes(BOATSIM_PATH, dir + "/planted_no_release.elf", file)
                                     : capsizes(planted, "", file);
    fs::remove(file);
    EXPECT_EQ(present, 0) << scenario(gust);
    EXPECT_GE(never_lets_go, 1) << scenario(gust);
}

std::vector<Build> builds_with_planted_image() {
    std::vector<Build> builds{Build::Host};
    if (!image_path().empty() &&
        fs::exists(std::string(CHECKED_RUN_DIR) + "/planted_no_release.elf"))
        builds.push_back(Build::Image);
    return builds;
}

INSTANTIATE_TEST_SUITE_P(Builds, GustCapsize,
                         testing::Combine(testing::ValuesIn(builds_with_planted_image()),
                                          testing::Values(Gust{18, 0.5}, Gust{19, 0.3},
                                                          Gust{19, 0.8})),
                         [](const testing::TestParamInfo<std::tuple<Build, Gust>> &info) {
                             const Gust &g = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param) == Build::Host ? "Host"
                                                                                       : "Image") +
                                    "_" + std::to_string(static_cast<int>(g.extra_mps)) + "mps_" +
                                    std::to_string(static_cast<int>(g.rise_s * 10)) + "tenths";
                         });

}  // namespace
