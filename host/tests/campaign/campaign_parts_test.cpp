// The campaign's parts on their own: the random scenarios, the shrinker and the comparison of
// the two builds' links.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "campaign/agreement.h"
#include "campaign/design_wind.h"
#include "campaign/generator.h"
#include "campaign/shrink.h"
#include "child_process.h"
#include "world/world.h"

namespace {

void expect_same_curve(const board::Curve &a, const board::Curve &b, const char *name) {
    EXPECT_EQ(a.points(), b.points()) << name;
}

TEST(CampaignScenarios, EveryOneLoadsBackAsItself) {
    for (uint64_t run = 0; run < 300; ++run) {
        const uint64_t seed = campaign::run_seed(5, run);
        ASSERT_LT(seed, uint64_t{1} << 53);
        const double duration = 1 + static_cast<double>(run % 20);
        const board::Scenario s = campaign::random_scenario(seed, duration);
        const std::string text = campaign::scenario_json(s);
        board::Scenario back;
        ASSERT_NO_THROW(back = board::parse_scenario(text, "run")) << text;
        SCOPED_TRACE(text);
        EXPECT_EQ(back.duration_s, duration);
        expect_same_curve(s.vane_deg, back.vane_deg, "vane_deg");
        expect_same_curve(s.heel_deg, back.heel_deg, "heel_deg");
        expect_same_curve(s.battery_v, back.battery_v, "battery_v");
        ASSERT_EQ(s.serial_in.size(), back.serial_in.size());
        for (size_t k = 0; k < s.serial_in.size(); ++k) {
            EXPECT_EQ(s.serial_in[k].t_s, back.serial_in[k].t_s);
            EXPECT_LE(s.serial_in[k].t_s, duration);
            EXPECT_EQ(s.serial_in[k].bytes, back.serial_in[k].bytes);
            EXPECT_EQ(s.serial_in[k].fault, back.serial_in[k].fault);
            EXPECT_EQ(s.serial_in[k].break_chars, back.serial_in[k].break_chars);
        }
        EXPECT_EQ(s.peer_baud, back.peer_baud);
        EXPECT_EQ(s.accel_noise_counts, back.accel_noise_counts);
        EXPECT_EQ(s.accelerometer_present, back.accelerometer_present);
        EXPECT_EQ(s.crystal_ok, back.crystal_ok);
        EXPECT_EQ(s.crystal_startup_ms, back.crystal_startup_ms);
        EXPECT_EQ(s.sram_random_at_reset, back.sram_random_at_reset);
        EXPECT_EQ(s.index_open_collector, back.index_open_collector);
        // The same seed draws the same run.
        EXPECT_EQ(text, campaign::scenario_json(campaign::random_scenario(seed, duration)));
    }
}

// A long run's document asks whether to stop as it is built, and gives up when told to, for a
// plain run and a world run alike; never told to, it is the document made without asking.
TEST(CampaignScenarios, ADocumentBeingBuiltHeedsTheStop) {
    for (const bool world : {false, true}) {
        const board::Scenario s =
            world ? campaign::random_world_scenario(3, 1e5) : campaign::random_scenario(3, 1e5);
        int asked = 0;
        const auto stopped = campaign::scenario_document(s, [&] { return ++asked == 2; });
        EXPECT_FALSE(stopped.has_value()) << world;
        EXPECT_EQ(asked, 2) << world;
        asked = 0;
        const auto whole = campaign::scenario_document(s, [&] { return ++asked < 0; });
        ASSERT_TRUE(whole.has_value()) << world;
        EXPECT_GT(asked, 1) << "a run of 1e5 s has many thousands of points";
        EXPECT_EQ(whole->dump(), campaign::scenario_json(s)) << world;
    }
}

// A duration off the millisecond grid the points are drawn on, or finer than it, still gives
// scenarios that end: each made in a process of its own, killed at a deadline, since a loop
// waiting for a point at the run's end would never return. Their points keep their order and
// stop at the run's end, and they load back.
TEST(CampaignScenarios, EndForEveryDurationInRange) {
    for (const double duration : {1.0004, 1.0006, 3.9996, 0.0004, 1e-9, 7.12345, 999999.9999}) {
        auto draw = [duration](int out) {
            std::string problems;
            for (uint64_t run = 0; run < (duration > 1e5 ? 1 : 40); ++run) {
                const uint64_t seed = campaign::run_seed(8, run);
                for (const board::Scenario &s : {campaign::random_scenario(seed, duration),
                                                 campaign::random_world_scenario(seed, duration)}) {
                    std::vector<const board::Curve *> curves{&s.battery_v};
                    if (!s.world) {
                        curves.push_back(&s.vane_deg);
                        curves.push_back(&s.heel_deg);
                    }
                    for (const board::Curve *c : curves) {
                        for (size_t k = 0; k < c->points().size(); ++k) {
                            const double t = c->points()[k].first;
                            if (t > duration || (k > 0 && t < c->points()[k - 1].first))
                                problems += "a point at " + std::to_string(t) + "; ";
                        }
                    }
                    for (const board::SerialBurst &b : s.serial_in) {
                        if (b.t_s > duration)
                            problems += "a burst at " + std::to_string(b.t_s) + "; ";
                    }
                    try {
                        if (duration < 1e5 &&
                            board::parse_scenario(campaign::scenario_json(s), "run").duration_s !=
                                duration)
                            problems += "another duration read back; ";
                    } catch (const board::ScenarioError &e) {
                        problems += std::string(e.what()) + "; ";
                    }
                }
            }
            boatsim::write_all(out, problems.empty() ? "ended" : problems);
            return 0;
        };
        boatsim::ChildProcess child(draw, {});
        const bool ended =
            child.read_all(boatsim::ChildProcess::Clock::now() + std::chrono::seconds(60));
        EXPECT_TRUE(ended) << duration << " s: still drawing at the deadline";
        if (!ended)
            child.kill();
        const int status = child.wait();
        EXPECT_EQ(child.output(), ended ? "ended" : "") << duration << " s, wait status " << status;
    }
}

// Every kind of trouble the campaign is meant to sail into turns up in a few hundred runs.
TEST(CampaignScenarios, DrawEveryKindOfTrouble) {
    int framing = 0, noise = 0, breaks = 0, dead = 0, slow_crystal = 0, absent = 0, off_baud = 0,
        noisy = 0, battery_out = 0, heeled = 0, capsized = 0, never_homes = 0, steps = 0;
    for (uint64_t run = 0; run < 500; ++run) {
        const board::Scenario s = campaign::random_scenario(campaign::run_seed(1, run), 10);
        for (const auto &b : s.serial_in) {
            framing += b.fault == board::LineFault::Framing;
            noise += b.fault == board::LineFault::Noise;
            breaks += b.break_chars > 0;
        }
        dead += !s.crystal_ok;
        slow_crystal += s.crystal_startup_ms > 120;
        absent += !s.accelerometer_present;
        off_baud += std::fabs(s.peer_baud / 9600 - 1) > 0.02;
        EXPECT_LE(std::fabs(s.peer_baud / 9600 - 1), 0.0801);
        noisy += s.accel_noise_counts > 0;
        bool out = false, past_60 = false, past_90 = false, at_index = false, step = false;
        for (const auto &[t, v] : s.battery_v.points())
            out |= v < 0 || v > 13;
        for (const auto &[t, v] : s.heel_deg.points()) {
            past_60 |= v > 60;
            past_90 |= v > 90;
        }
        const auto &vane = s.vane_deg.points();
        for (size_t k = 0; k < vane.size(); ++k) {
            at_index |=
                vane[k].second == 0 || (k > 0 && (vane[k - 1].second < 0) != (vane[k].second < 0));
            step |= k > 0 && vane[k].first - vane[k - 1].first <= 0.02 &&
                    std::fabs(vane[k].second - vane[k - 1].second) > 10;
        }
        battery_out += out;
        heeled += past_60;
        capsized += past_90;
        never_homes += !at_index;
        steps += step;
    }
    for (const int n : {framing, noise, breaks, dead, slow_crystal, absent, off_baud, noisy,
                        battery_out, heeled, capsized, never_homes, steps})
        EXPECT_GT(n, 0);
    // Most runs home and sail: the trouble is mixed in, not the whole campaign.
    EXPECT_LT(never_homes, 50);
    EXPECT_LT(dead, 40);
    EXPECT_LT(absent, 50);
}

// A candidate "fails" while it still sends the byte 42 after 3 s, in a run of 3.5 s or more:
// the shrinker must find that burst, that byte, and cut the run to just after the failure.
TEST(CampaignShrink, KeepsOnlyWhatTheFailureNeeds) {
    board::Scenario s = campaign::random_scenario(campaign::run_seed(3, 0), 10);
    s.serial_in.push_back({3.2, {7, 42, 9, 11}, board::LineFault::Noise, 0});
    s.serial_in.push_back({8.0, {42}, board::LineFault::None, 0});
    int runs = 0;
    auto still_fails = [&](const board::Scenario &c) {
        ++runs;
        if (c.duration_s < 3.5)
            return false;
        for (const auto &b : c.serial_in) {
            if (b.t_s >= 3 && b.t_s <= c.duration_s &&
                std::count(b.bytes.begin(), b.bytes.end(), 42) > 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(still_fails(s));
    const campaign::Shrunk shrunk = campaign::shrink(s, 3.2, still_fails, 500);
    EXPECT_EQ(shrunk.attempts, runs - 1);
    EXPECT_TRUE(still_fails(shrunk.scenario));
    EXPECT_DOUBLE_EQ(shrunk.scenario.duration_s, 3.7);  // 3.2 + 0.5: 3.25 was too short
    ASSERT_EQ(shrunk.scenario.serial_in.size(), 1u);
    EXPECT_EQ(shrunk.scenario.serial_in[0].bytes, std::vector<uint8_t>{42});
    EXPECT_EQ(shrunk.scenario.vane_deg.points().size(), 1u);
    EXPECT_EQ(shrunk.scenario.heel_deg.points().size(), 1u);
    EXPECT_EQ(shrunk.scenario.battery_v.points().size(), 1u);
    EXPECT_EQ(shrunk.scenario.battery_v.points()[0].first, 0);
    EXPECT_EQ(shrunk.scenario.accel_noise_counts, 0);
    EXPECT_EQ(shrunk.scenario.peer_baud, 9600);
    // The plainest settings, where the failure does not need the drawn ones.
    EXPECT_EQ(shrunk.scenario.crystal_ok, board::Scenario{}.crystal_ok);
    EXPECT_EQ(shrunk.scenario.crystal_startup_ms, board::Scenario{}.crystal_startup_ms);
    // The shrunk scenario is a file boatsim reads.
    EXPECT_NO_THROW(board::parse_scenario(campaign::scenario_json(shrunk.scenario), "min"));
}

TEST(CampaignShrink, StopsAtItsBoundOfAttempts) {
    const board::Scenario s = campaign::random_scenario(campaign::run_seed(3, 1), 10);
    int runs = 0;
    const campaign::Shrunk shrunk = campaign::shrink(
        s, 5,
        [&](const board::Scenario &) {
            ++runs;
            return true;
        },
        7);
    EXPECT_EQ(runs, 7);
    EXPECT_EQ(shrunk.attempts, 7);
    // A candidate that does not fail is never kept.
    const campaign::Shrunk kept = campaign::shrink(
        s, 5, [](const board::Scenario &) { return false; }, 50);
    EXPECT_EQ(campaign::scenario_json(kept.scenario), campaign::scenario_json(s));
}

// World runs: each loads back as itself, boat and wind included, draws the same from the same
// seed, keeps every setting in its range, and falls on both sides of its boat's design wind.
TEST(CampaignWorldScenarios, LoadBackAsThemselvesWithinRangeAndOnBothSidesOfTheDesignWind) {
    int below = 0, above = 0, struck = 0, steered = 0, changed = 0;
    for (uint64_t run = 0; run < 200; ++run) {
        const uint64_t seed = campaign::run_seed(3, run);
        const board::Scenario s = campaign::random_world_scenario(seed, 10);
        ASSERT_TRUE(s.world.has_value());
        const std::string text = campaign::scenario_json(s);
        SCOPED_TRACE(text);
        board::Scenario back;
        ASSERT_NO_THROW(back = board::parse_scenario(text, "run"));
        ASSERT_TRUE(back.world.has_value());
        EXPECT_EQ(campaign::scenario_json(back), text);
        EXPECT_EQ(campaign::scenario_json(campaign::random_world_scenario(seed, 10)), text);
        const board::WorldSetup &w = *s.world;
        const double strongest =
            world::TrueWind(world::Profile(w.wind_from_deg), world::Profile(w.wind_mps), w.gusts,
                            w.params, seed)
                .strongest();
        EXPECT_FALSE(world::params_problem(w.params, strongest).has_value());
        (strongest < campaign::design_wind(w.params).mps ? below : above) += 1;
        struck += w.gusts.size() == 1 && w.wind_from_deg.size() == 1;
        steered += !s.serial_in.empty();
        int count = 0;
        const world::ParamInfo *table = world::param_table(count);
        for (int k = 0; k < count; ++k)
            changed += w.params.*table[k].field != world::Params{}.*table[k].field;
    }
    EXPECT_GT(below, 40);
    EXPECT_GT(above, 40);
    EXPECT_GT(struck, 20);
    EXPECT_GT(steered, 100);
    EXPECT_GT(changed, 200 * 5);
}

// The world itself, its sail held at the law's trim for the worst angle: a wind a little under
// the held design wind leaves the boat short of the guard's limit, a little over takes it past.
TEST(CampaignDesignWind, HeldIsTheWindThatHeelsTheTrimmedBoatToTheLimit) {
    EXPECT_NEAR(campaign::heel_limit_deg(), 59.87, 0.01);  // acos(4112 / 8192)
    struct Boat {
        const char *name;
        world::Params p;
    };
    world::Params small_rig, deep_bulb;
    small_rig.sail_area_m2 = 0.3;
    deep_bulb.bulb_depth_m = 0.7;
    for (const Boat &b : {Boat{"default", world::Params{}}, Boat{"small rig", small_rig},
                          Boat{"deep bulb", deep_bulb}}) {
        SCOPED_TRACE(b.name);
        const campaign::DesignWind d = campaign::design_wind(b.p);
        EXPECT_GT(d.held_mps, 1.0);
        EXPECT_LE(d.mps, d.held_mps);
        EXPECT_LE(d.mps, d.struck_mps);
        for (const double share : {0.97, 1.03}) {
            world::Params p = b.p;
            p.hand_turn = false;
            const double mps = d.held_mps * share;
            // Freshening over 20 s, so that the roll follows it without a swing of its own.
            world::World w(p, world::Profile({{0, d.awa_deg}}), world::Profile({{0, 0}, {20, mps}}),
                           {}, 1);
            double deepest = 0;
            for (int k = 0; k < 2000; ++k) {
                w.step({0, false, d.servo_deg});
                deepest = std::max(deepest, std::fabs(w.state().heel_deg));
            }
            if (share < 1)
                EXPECT_LT(deepest, d.heel_deg) << mps << " m/s";
            else
                EXPECT_GT(deepest, d.heel_deg) << mps << " m/s";
        }
    }
    // A knock-down below the guard's limit is the heel the design is for.
    world::Params low;
    low.knockdown_deg = 50;
    EXPECT_EQ(campaign::design_wind(low).heel_deg, 50);
    EXPECT_LT(campaign::design_wind(low).mps, campaign::design_wind(world::Params{}).mps);
}

// A world's failure shrinks to the gust and the settings it needs, and no more.
TEST(CampaignShrink, AWorldKeepsOnlyTheGustAndTheSettingItNeeds) {
    board::Scenario s = campaign::random_world_scenario(campaign::run_seed(1, 7), 10);
    board::WorldSetup &w = *s.world;
    w.gusts.clear();
    for (int k = 0; k < 4; ++k) {
        world::Gust g;
        g.t_s = 1 + 2 * k;
        g.extra_mps = k == 2 ? 9 : 1;
        w.gusts.push_back(g);
    }
    w.params.ballast_kg = 2.0;
    w.params.roll_damping_ratio = 0.5;
    const auto fails = [](const board::Scenario &c) {
        if (!c.world)
            return false;
        bool strong = false;
        for (const world::Gust &g : c.world->gusts)
            strong |= g.extra_mps == 9;
        return strong && c.world->params.ballast_kg == 2.0;
    };
    ASSERT_TRUE(fails(s));
    const campaign::Shrunk shrunk = campaign::shrink(s, 5.5, fails, 500);
    ASSERT_TRUE(shrunk.scenario.world.has_value());
    const board::WorldSetup &m = *shrunk.scenario.world;
    ASSERT_EQ(m.gusts.size(), 1u);
    EXPECT_EQ(m.gusts[0].extra_mps, 9);
    EXPECT_EQ(m.params.ballast_kg, 2.0);
    EXPECT_EQ(m.params.roll_damping_ratio, world::Params{}.roll_damping_ratio);
    EXPECT_EQ(m.wind_mps.size(), 1u);
    EXPECT_LE(shrunk.scenario.duration_s, 6.5);
    // It is still a file boatsim reads.
    EXPECT_NO_THROW(board::parse_scenario(campaign::scenario_json(shrunk.scenario), "shrunk"));
}

struct LinkCase {
    const char *what;
    std::string image, host;
    bool agree;
};

void PrintTo(const LinkCase &c, std::ostream *os) {
    *os << c.what;
}

class CampaignAgreement : public testing::TestWithParam<LinkCase> {};

const std::string kHello = "bonjour bateau\r\n";
std::string line(int volts) {
    return "Tension de la pile : " + std::to_string(volts) + "V\r\n";
}

TEST_P(CampaignAgreement, ComparesLinesAsFarAsAPassApartAllows) {
    const LinkCase &c = GetParam();
    const auto d = campaign::disagreement(c.image, c.host);
    EXPECT_EQ(!d.has_value(), c.agree) << (d ? d->image + " / " + d->host : "");
    const auto back = campaign::disagreement(c.host, c.image);
    EXPECT_EQ(!back.has_value(), c.agree) << "either way round";
}

INSTANTIATE_TEST_SUITE_P(
    Links, CampaignAgreement,
    testing::Values(
        LinkCase{"same", kHello + line(12) + line(12), kHello + line(12) + line(12), true},
        LinkCase{"both silent", "", "", true},
        LinkCase{"one line cut sooner", kHello + line(12), kHello + line(12) + line(12), true},
        LinkCase{"a partial line cut sooner", kHello + line(12) + "Tens", kHello + line(12), true},
        LinkCase{"two lines short", kHello, kHello + line(12) + line(12), false},
        LinkCase{"a dip across a volt seen by one", kHello + line(2) + line(1) + line(2),
                 kHello + line(2) + line(2) + line(2), true},
        LinkCase{"a step seen a pass sooner", kHello + line(9) + line(5) + line(5),
                 kHello + line(9) + line(9) + line(5), true},
        LinkCase{"three volts off", kHello + line(12) + line(9) + line(12),
                 kHello + line(12) + line(12) + line(12), false},
        LinkCase{"the greeting differs", "bonjour bateaU\r\n" + line(12), kHello + line(12), false},
        LinkCase{"a byte inside a line", kHello + "Tension de la pile  12V\r\n", kHello + line(12),
                 false},
        LinkCase{"silent against talking", "", kHello + line(12) + line(12), false}),
    [](const testing::TestParamInfo<LinkCase> &info) {
        std::string name = info.param.what;
        for (char &c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
