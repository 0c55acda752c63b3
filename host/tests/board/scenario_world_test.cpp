// The scenario's "world" object: its keys taken as given, and each bad one refused at its place.
#include <gtest/gtest.h>

#include <string>

#include "board/scenario.h"

namespace {

// One document sets curves, a gust, numbers, a flag and a named choice together, and the values
// that come back are checked for each kind.
TEST(ScenarioWorld, KeysSetTheWindTheGustsAndTheBoat) {
    const board::Scenario s = board::parse_scenario(R"({"world": {
        "wind_from_deg": [[0, 40], [10, 80]], "wind_mps": [[0, 6]],
        "gusts": [{"t_s": 5, "rise_s": 0.5, "hold_s": 2, "fall_s": 1, "extra_mps": 4,
                   "shift_deg": 15}],
        "ballast_kg": 2.0, "turbulence_intensity": 0.1, "hand_turn": false,
        "sheet_out_at": "long_pulse"}})",
                                                    "w.json");
    // This has to be an ASSERT: the lines below dereference the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(s.world.has_value());
    EXPECT_EQ(s.world->wind_from_deg.size(), 2u);
    // A curve point is a pair of time and value, so the second point, [10, 80], holds 80 degrees
    // in its second member.
    EXPECT_DOUBLE_EQ(s.world->wind_from_deg[1].second, 80.0);
    ASSERT_EQ(s.world->gusts.size(), 1u);
    EXPECT_DOUBLE_EQ(s.world->gusts[0].shift_deg, 15.0);
    EXPECT_DOUBLE_EQ(s.world->params.ballast_kg, 2.0);
    EXPECT_DOUBLE_EQ(s.world->params.turbulence_intensity, 0.1);
    EXPECT_FALSE(s.world->params.hand_turn);
    // The text choice is kept as a flag: "long_pulse" reads back as false here.
    EXPECT_FALSE(s.world->params.sheet_out_at_short_pulse);
    EXPECT_DOUBLE_EQ(s.world->params.displacement_kg, 4.0);  // the rest at its defaults
    // Without a "world" key the optional stays empty, which is how a scenario with no world is
    // told apart.
    EXPECT_FALSE(board::parse_scenario(R"({"duration_s": 1})", "w.json").world.has_value());
}

TEST(ScenarioWorld, EachBadKeyIsRefusedAtItsPlace) {
    // Each row pairs a document with the start of its expected message, so a row may stop
    // mid-word, as "expected a non" does. Some rows break a rule between keys rather than a single
    // range: 30 m/s and a 15 m/s gust each pass alone but add up to 45, over the limit of 40. The
    // last two rows put the world after and before the other curve, since key order must not
    // matter.
    const std::pair<const char *, const char *> bad[] = {
        {R"({"world": 3})", "w.json: at /world: expected an object"},
        {R"({"world": {"wind_speed": [[0, 5]]}})", "w.json: at /world/wind_speed: expected one of"},
        {R"({"world": {"wind_mps": [[0, 41]]}})",
         "w.json: at /world/wind_mps/0/1: expected a number from 0 to 40 m/s"},
        {R"({"world": {"wind_mps": [[0, -1]]}})", "w.json: at /world/wind_mps/0/1: expected"},
        {R"({"world": {"wind_from_deg": []}})", "w.json: at /world/wind_from_deg: expected a non"},
        {R"({"world": {"wind_from_deg": [[2, 0], [1, 5]]}})",
         "w.json: at /world/wind_from_deg/1/0: expected a time from 0 to 1e6, not before"},
        {R"({"world": {"wind_from_deg": [[0, "north"]]}})",
         "w.json: at /world/wind_from_deg/0/1: expected a number"},
        {R"({"world": {"ballast_kg": 0}})",
         "w.json: at /world/ballast_kg: expected a number from 0.1 to 15 kg"},
        {R"({"world": {"knockdown_deg": "90"}})", "w.json: at /world/knockdown_deg: expected"},
        {R"({"world": {"ballast_kg": 3.9}})",
         "w.json: at /world/ballast_kg: expected at most displacement_kg"},
        {R"({"world": {"hand_turn": 1}})", "w.json: at /world/hand_turn: expected true or false"},
        {R"({"world": {"sheet_out_at": "left"}})", "w.json: at /world/sheet_out_at: expected"},
        {R"({"world": {"gusts": [{"t_s": 1, "gain": 3}]}})",
         "w.json: at /world/gusts/0/gain: expected a gust"},
        {R"({"world": {"gusts": [{"rise_s": 0}]}})",
         "w.json: at /world/gusts/0/rise_s: expected a number from 0.01 to 3600"},
        {R"({"world": {"gusts": [[1, 2]]}})", "w.json: at /world/gusts/0: expected a gust"},
        // Curve, gusts and turbulence together past the strongest wind.
        {R"({"world": {"wind_mps": [[0, 30]], "gusts": [{"extra_mps": 15}]}})",
         "w.json: at /world/wind_mps: expected at most 40 m/s"},
        // A vane too quick for the world's step in the wind it is given.
        {R"({"world": {"wind_mps": [[0, 20]], "vane_wavelength_m": 0.1}})",
         "w.json: at /world/vane_wavelength_m: expected at least"},
        // One source for each quantity, whichever comes first in the file.
        {R"({"vane_deg": [[0, 5]], "world": {}})",
         "w.json: at /vane_deg: expected no vane_deg beside a world"},
        {R"({"world": {}, "heel_deg": [[0, 5]]})",
         "w.json: at /heel_deg: expected no heel_deg beside a world"},
    };
    for (const auto &[text, message] : bad) {
        try {
            board::parse_scenario(text, "w.json");
            // Reached only when parsing returns normally. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << text << " was taken";
        } catch (const board::ScenarioError &e) {
            // With a start position of 0, rfind can match only at the very beginning: it gives 0
            // for a matching prefix and npos otherwise.
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}

TEST(ScenarioWorld, AWorldOfTooManyNumbersIsRefusedWhileItIsRead) {
    std::string text = R"({"world": {"wind_mps": [)";
    // The loop's 600000 pairs and the closing one make 1200002 numbers, past the limit of 1000000.
    // Each pair is acceptable by itself, 5 m/s being within 0 to 40, so the count is what gets
    // refused.
    for (int k = 0; k < 600000; ++k)
        text += "[0, 5],";
    // The last pair carries no comma, which keeps the text valid JSON.
    text += "[0, 5]]}}";
    try {
        board::parse_scenario(text, "w.json");
        ADD_FAILURE() << "taken";
    } catch (const board::ScenarioError &e) {
        // The message is searched for at any position, so the place it names is left unchecked.
        EXPECT_NE(std::string(e.what()).find("expected a world of at most 1000000 numbers"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
