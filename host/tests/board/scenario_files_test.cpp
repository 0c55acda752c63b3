// The scenarios shipped in scenarios/ stay readable, demo.json is the built-in demo, and the keys
// that take a bounded figure refuse any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "board/board.h"
#include "board/scenario.h"

namespace {
const std::filesystem::path kScenarios = ORVANEL_SCENARIOS_DIR;

void expect_same_curve(const board::Curve &a, const board::Curve &b, const char *what) {
    EXPECT_EQ(a.points(), b.points()) << what;
}
}  // namespace

TEST(ScenarioFiles, EveryShippedScenarioLoads) {
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(kScenarios)) {
        if (entry.path().extension() != ".json")
            continue;
        ++files;
        EXPECT_NO_THROW(board::load_scenario(entry.path().string())) << entry.path();
    }
    EXPECT_GT(files, 0);
}

TEST(ScenarioFiles, DemoFileIsTheBuiltInDemo) {
    const board::Scenario file = board::load_scenario((kScenarios / "demo.json").string());
    const board::Scenario demo = board::demo_scenario();
    EXPECT_EQ(file.duration_s, demo.duration_s);
    expect_same_curve(file.vane_deg, demo.vane_deg, "vane_deg");
    expect_same_curve(file.heel_deg, demo.heel_deg, "heel_deg");
    expect_same_curve(file.battery_v, demo.battery_v, "battery_v");
    ASSERT_EQ(file.serial_in.size(), demo.serial_in.size());
    for (size_t k = 0; k < demo.serial_in.size(); ++k) {
        EXPECT_EQ(file.serial_in[k].t_s, demo.serial_in[k].t_s);
        EXPECT_EQ(file.serial_in[k].bytes, demo.serial_in[k].bytes);
    }
}

// A burst may carry a line fault, or be a break of whole characters; the peer keeps 9600 baud
// unless told otherwise.
TEST(ScenarioKeys, BurstsCarryLineFaultsAndBreaks) {
    const board::Scenario s = board::parse_scenario(
        R"({"serial_in": [[1, [1, 2]], [2, [3], "framing"], [3, [4], "noise"], [4, "break", 7]],
            "peer_baud": 9792})",
        "s.json");
    ASSERT_EQ(s.serial_in.size(), 4u);
    EXPECT_EQ(s.serial_in[0].fault, board::LineFault::None);
    EXPECT_EQ(s.serial_in[1].fault, board::LineFault::Framing);
    EXPECT_EQ(s.serial_in[2].fault, board::LineFault::Noise);
    EXPECT_EQ(s.serial_in[2].bytes, std::vector<uint8_t>{4});
    EXPECT_EQ(s.serial_in[3].break_chars, 7u);
    EXPECT_TRUE(s.serial_in[3].bytes.empty());
    EXPECT_EQ(s.serial_in[3].t_s, 4.0);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(s.serial_in[k].break_chars, 0u);
    EXPECT_EQ(s.peer_baud, 9792.0);
    EXPECT_EQ(board::parse_scenario("{}", "s.json").peer_baud, 9600.0);
}

// The crystal's start-up time: 2 ms unless given, any number of milliseconds from 0 to 1000.
TEST(ScenarioKeys, CrystalStartUpTakesMillisecondsFromZeroToAThousand) {
    EXPECT_EQ(board::parse_scenario("{}", "s.json").crystal_startup_ms, 2.0);
    for (const double ms : {0.0, 0.5, 7.0, 1000.0}) {
        const std::string text = "{\"crystal_startup_ms\": " + std::to_string(ms) + "}";
        EXPECT_EQ(board::parse_scenario(text, "s.json").crystal_startup_ms, ms) << text;
    }
    for (const char *bad : {"-0.1", "1000.5", "\"2\"", "null", "true", "[2]"}) {
        const std::string text =
            std::string("{\"crystal\": \"ok\", \"crystal_startup_ms\": ") + bad + "}";
        try {
            board::parse_scenario(text, "s.json");
            ADD_FAILURE() << text << " was taken";
        } catch (const board::ScenarioError &e) {
            EXPECT_EQ(std::string(e.what()),
                      "s.json: at /crystal_startup_ms: expected a start-up time in milliseconds "
                      "from 0 to 1000")
                << text;
        }
    }
}

// The LSI that clocks the watchdog: the datasheet's 40 kHz unless given, anything in its 30 to
// 60 kHz range, and the board's chip counts on it.
TEST(ScenarioKeys, LsiTakesItsDatasheetRangeAndTheBoardsWatchdogRunsOnIt) {
    EXPECT_EQ(board::parse_scenario("{}", "s.json").lsi_hz, 40000.0);
    for (const double hz : {30000.0, 32768.0, 60000.0}) {
        const std::string text = "{\"lsi_hz\": " + std::to_string(hz) + "}";
        const board::Scenario s = board::parse_scenario(text, "s.json");
        EXPECT_EQ(s.lsi_hz, hz) << text;
        const board::Board b(s, 1);
        EXPECT_EQ(b.chip().iwdg.lsi_hz(), static_cast<uint32_t>(hz));
    }
    for (const char *bad : {"29999", "60001", "\"40000\"", "null"}) {
        const std::string text = std::string("{\"lsi_hz\": ") + bad + "}";
        try {
            board::parse_scenario(text, "s.json");
            ADD_FAILURE() << text << " was taken";
        } catch (const board::ScenarioError &e) {
            EXPECT_EQ(std::string(e.what()),
                      "s.json: at /lsi_hz: expected a frequency in Hz from 30000 to 60000")
                << text;
        }
    }
}

// Times the simulation can hold: up to 1,000,000 s, everywhere a time is named. A number too
// large for a double is bad input like any other, not the JSON library's own error.
TEST(ScenarioKeys, TimesGoUpToAMillionSecondsAndHugeNumbersAreBadInput) {
    for (const char *good : {R"({"duration_s": 1000000})", R"({"vane_deg": [[1000000, 5]]})",
                             R"({"serial_in": [[1000000, [1]]]})"})
        EXPECT_NO_THROW(board::parse_scenario(good, "s.json")) << good;
    const std::pair<const char *, const char *> bad[] = {
        {R"({"duration_s": 1000000.5})",
         "s.json: at /duration_s: expected a duration in seconds above 0 and at most 1e6"},
        {R"({"heel_deg": [[0, 0], [1e20, 1]]})", "s.json: at /heel_deg/1/0: expected a time"},
        {R"({"serial_in": [[1e300, [1]]]})", "s.json: at /serial_in/0/0: expected a time"},
        {R"({"battery_v": [[0, 1e600]]})",
         "s.json: at /battery_v/0/1: expected a number a double can hold"},
    };
    for (const auto &[text, message] : bad) {
        try {
            board::parse_scenario(text, "s.json");
            ADD_FAILURE() << text << " was taken";
        } catch (const board::ScenarioError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}
