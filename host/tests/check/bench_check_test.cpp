// boatsim check on the board's stand-in: boatsim's own waveforms of a run, on both builds, as an
// analyser would record them (sigrok-cli turns the VCD into session files at 1, 4 and 12 MHz).
// The boat's firmware holds at every rate; each planted fault breaks the invariant the campaign
// names for it; noise, a cut wire, a missing channel and a capture joined late give the verdicts
// and errors the report states.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boatsim_process.h"
#include "system_fixture.h"

namespace {

using boatsim_process::Child;
using boatsim_process::slurp;

// The process id keeps test processes that run side by side apart. Within one process the same
// name gives the same path, so a later file of that name replaces the earlier one.
std::string temp_path(const std::string &name) {
    return testing::TempDir() + "bench_" + std::to_string(getpid()) + "_" + name;
}

// What a finished program left behind. The status stays -1 if the program did not start; from
// boatsim check the tests expect 0 when no invariant is broken, 1 when one is, and 2 when the
// capture or the arguments cannot be used.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Sends both output streams to files and reads them back once the program is done. The two file
// names are fixed within a process, so calls must follow one another and not overlap.
Outcome run(const std::vector<std::string> &args, const std::string &program = BOATSIM_PATH,
            double seconds = 120) {
    const std::string out = temp_path("out"), err = temp_path("err");
    Outcome o;
    {
        // The inner block ends the child's life before its output files are read and removed.
        Child child(args, out, err, program);
        o.status = child.started() ? child.wait(seconds) : -1;
    }
    o.out = slurp(out);
    o.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return o;
}

// Takes the arguments by value, so that putting the subcommand in front leaves the caller's list
// as it was.
Outcome check(std::vector<std::string> args) {
    args.insert(args.begin(), "check");
    return run(args);
}

// The sweep of the wind through the sail's bands with the boat upright; the heel held past its
// limit with the sail on the quarter; steering bytes of 99 and 0 at phases spread over a
// microsecond, so that a PWM change of a fraction of a sample shows at some of them.
const char kSweep[] = R"({"duration_s": 3, "vane_deg": [[0.0, 20.0], [0.4, -3.0], [3.0, 180.0]],
    "serial_in": [[1.0, [50]], [1.5, [-50]], [2.0, [25]]]})";
const char kRelease[] = R"({"duration_s": 6,
    "vane_deg": [[0.0, 20.0], [0.4, -3.0], [1.0, 135.0]],
    "heel_deg": [[0.0, 0.0], [1.5, 0.0], [1.8, 75.0], [5.5, 75.0], [5.8, 0.0]]})";
// The times drift off a 100 ms grid: the second byte comes 0.1 microseconds late, the last, at
// 2.5000021 s, 2.1 microseconds late. Samples at 1 MHz lie 1 microsecond apart, so the bytes fall
// at different points between two samples.
const char kSteering[] = R"({"duration_s": 2.8,
    "vane_deg": [[0.0, 20.0], [0.4, -3.0], [2.8, 180.0]],
    "serial_in": [[1.0, [99]], [1.1000001, [0]], [1.2000003, [99]], [1.3000004, [0]],
                  [1.4000006, [99]], [1.5000007, [0]], [1.6000008, [99]], [1.7000009, [0]],
                  [1.800001, [99]], [1.9000012, [0]], [2.0000013, [99]], [2.1000015, [0]],
                  [2.2000016, [99]], [2.3000018, [0]], [2.400002, [99]], [2.5000021, [0]]]})";

// A run's waveforms, as boatsim writes them.
std::string waveforms(Build build, const std::string &variant, const char *scenario,
                      const std::string &name) {
    const std::string scenario_path = temp_path(name + ".json");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before boatsim is started on it.
    std::ofstream(scenario_path) << scenario;
    const std::string vcd = temp_path(name + ".vcd");
    const std::string dir = CHECKED_RUN_DIR;
    std::vector<std::string> args{"--scenario", scenario_path, "--quiet", "--vcd", vcd};
    std::string program = BOATSIM_PATH;
    // A planted fault reaches the two builds differently: an image is an ELF file handed to the
    // ordinary boatsim, while a host build has the fault compiled into a boatsim program of its
    // own. An empty variant takes the firmware's own image or the plain program.
    if (build == Build::Image) {
        args.push_back("--image");
        args.push_back(variant.empty() ? image_path() : dir + "/planted_" + variant + ".elf");
    } else if (!variant.empty()) {
        program = dir + "/boatsim_planted_" + variant;
    }
    const Outcome o = run(args, program);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // a path. The VCD is left on disk for the caller to unlink; the scenario file goes here.
    EXPECT_EQ(o.status, 0) << o.err;
    unlink(scenario_path.c_str());
    return vcd;
}

#ifdef SIGROK_CLI_PATH
// The VCD as an analyser at 1 GHz / `downsample` records it.
std::string session(const std::string &vcd, int downsample) {
    // The factor is part of the file name, so that sessions of one VCD at several rates can lie
    // side by side. The caller unlinks them.
    const std::string sr = vcd + "." + std::to_string(downsample) + ".sr";
    const Outcome o =
        run({"-I", "vcd:downsample=" + std::to_string(downsample), "-i", vcd, "-o", sr},
            SIGROK_CLI_PATH);
    EXPECT_EQ(o.status, 0) << o.err;
    return sr;
}
constexpr int kDownsamples[] = {1000, 250, 83};  // 1, 4 and 12.05 MHz
#endif

// "holds", or the line that names the invariant broken.
std::string verdict_line(const std::string &out) {
    // The search starts at the last but one character, to step over the newline that ends the
    // output. For "a\nholds\n", 8 characters, it starts at 6, finds the newline at 1 and gives
    // "holds\n" with its newline. Output of a single line has no earlier newline and comes back
    // whole.
    const size_t at = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
    return out.substr(at == std::string::npos ? 0 : at + 1);
}

// ---- The firmware and its planted faults, at three rates, on both builds ----

struct Variant {
    // The name also forms the file name of the planted program or image and the name of the test,
    // so it must suit all three.
    const char *name;  // "" the boat's own firmware
    const char *scenario;
    const char *invariant;  // the one broken; "" it holds
};

const Variant kVariants[] = {
    {"", kSweep, ""},
    {"", kRelease, ""},
    {"", kSteering, ""},
    {"release_order", kRelease, "servo"},
    {"sail_law", kSweep, "servo"},
    {"motor_table", kSteering, "motor"},
    {"battery_scale", kSweep, "link"},
    {"no_homing", kSweep, "link"},
    {"no_release", kRelease, "servo"},
    // Its fault, the converter clocked past its rating, shows only in the virtual chip's
    // findings: on the wires the board holds, and the report says findings were not judged.
    {"adc_clock", kSweep, ""},
};

// The parameter is a build and an index into kVariants. The index, unlike the name, tells apart
// the three rows of the boat's own firmware.
class BenchCapture : public ::testing::TestWithParam<std::tuple<Build, size_t>> {};

TEST_P(BenchCapture, JudgedAsTheCampaignJudgesTheRunAtEveryRate) {
#ifndef SIGROK_CLI_PATH
    GTEST_SKIP() << "sigrok-cli not found";
#else
    const Build build = std::get<0>(GetParam());
    const size_t index = std::get<1>(GetParam());
    const Variant &v = kVariants[index];
    // Both builds of a row use the same path, which works because each test unlinks its captures
    // before it ends.
    const std::string vcd = waveforms(build, v.name, v.scenario, "variant" + std::to_string(index));
    // The VCD itself is judged first, at its full 1 GHz, then the three sampled sessions: four
    // captures a test.
    std::vector<std::string> captures{vcd};
    for (const int d : kDownsamples)
        captures.push_back(session(vcd, d));
    for (const std::string &capture : captures) {
        const Outcome o = check({capture, "--battery-v", "12"});
        const std::string line = verdict_line(o.out);
        // Looks at the first character, because the field is a C string and comparing it with ""
        // would compare addresses.
        if (*v.invariant == '\0') {
            EXPECT_EQ(o.status, 0) << capture << ": " << o.out << o.err;
            EXPECT_EQ(line, "holds\n") << capture;
        } else {
            EXPECT_EQ(o.status, 1) << capture << ": " << o.out << o.err;
            // Searching backwards from position 0 can match at the very start or nowhere, so
            // rfind(..., 0) == 0 means "starts with". The time after " at " is left open, as it
            // may shift with the sample rate.
            EXPECT_EQ(line.rfind(std::string("violated: ") + v.invariant + " at ", 0), 0u)
                << capture << ": " << line;
        }
        // Asked of broken and unbroken runs alike: a "holds" that came from an invariant being
        // skipped would fail here.
        EXPECT_NE(o.out.find("judged: link, servo, motor\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("skipped: findings ("), std::string::npos) << o.out;
        unlink(capture.c_str());
    }
#endif
}

std::vector<size_t> variant_indices() {
    std::vector<size_t> all;
    for (size_t k = 0; k < std::size(kVariants); ++k) {
#ifndef ORVANEL_PLANTED_VARIANTS
        // Without the planted builds the rows with an empty name remain, which are indices 0, 1
        // and 2.
        if (*kVariants[k].name != '\0')
            continue;
#endif
        all.push_back(k);
    }
    return all;
}

// Combine pairs every build with every index. Test names must be unique and made of letters,
// digits and underscores, so the index closes the name: the first row becomes
// HostBuild_boats_own_0, and release_order on an image Image_release_order_3.
INSTANTIATE_TEST_SUITE_P(Firmware, BenchCapture,
                         ::testing::Combine(::testing::ValuesIn(planted_builds()),
                                            ::testing::ValuesIn(variant_indices())),
                         [](const ::testing::TestParamInfo<std::tuple<Build, size_t>> &info) {
                             const Variant &v = kVariants[std::get<1>(info.param)];
                             return std::string(std::get<0>(info.param) == Build::Host
                                                    ? "HostBuild_"
                                                    : "Image_") +
                                    (*v.name ? v.name : "boats_own") + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- Captures made wrong on purpose, from one run's waveforms ----

// boatsim's VCD: its header, then "#T" stamps and "0C"/"1C" changes, one a line.
struct Vcd {
    // A change carries the wire's short code and not its name; the methods take names and
    // translate them through the code map, whose at() throws for a wire the header does not
    // declare.
    struct Change {
        uint64_t ns;
        std::string code;
        bool level;
    };
    // Kept line by line as read, so that write can give the header out again with some wires left
    // out or renamed.
    std::vector<std::string> head;            // up to and with $enddefinitions
    std::map<std::string, std::string> code;  // wire name to code
    // Keyed by code, unlike the map above it: the levels of the $dumpvars block.
    std::map<std::string, bool> initial;
    // In time order as read from the file. A pulse appends at the back and breaks that order,
    // which write restores by sorting.
    std::vector<Change> changes;
    uint64_t end_ns = 0;

    explicit Vcd(const std::string &path) {
        std::ifstream in(path);
        std::string line;
        // Two flags steer the parser: body turns true after the last header line, and dump is true
        // between $dumpvars and its $end, where a level is a starting level and not a change. The
        // $timescale is not read; stamps are taken as nanoseconds.
        bool body = false, dump = false;
        uint64_t t = 0;
        while (std::getline(in, line)) {
            if (!body) {
                head.push_back(line);
                std::istringstream w(line);
                std::string var, type, width, c, name;
                if (w >> var >> type >> width >> c >> name && var == "$var")
                    code[name] = c;
                body = line == "$enddefinitions $end";
                continue;
            }
            if (line == "$dumpvars") {
                dump = true;
            } else if (line == "$end") {
                dump = false;
            } else if (line[0] == '#') {
                // The last stamp counts as the end of the run even if no change follows it.
                t = std::stoull(line.substr(1));
                end_ns = t;
            } else if (dump) {
                initial[line.substr(1)] = line[0] == '1';
            } else {
                changes.push_back({t, line.substr(1), line[0] == '1'});
            }
        }
    }
    bool level_at(const std::string &name, uint64_t ns) const {
        // A change at exactly `ns` counts. The loop leaves at the first later change, so it relies
        // on time order; pulses appended earlier sit behind the file's own changes and are not
        // reached while a later one of those stands before them.
        bool level = initial.at(code.at(name));
        for (const Change &c : changes) {
            if (c.ns > ns)
                break;
            if (c.code == code.at(name))
                level = c.level;
        }
        return level;
    }
    // A pulse of `width_ns` away from the wire's level at `at_ns`.
    void pulse(const std::string &name, uint64_t at_ns, uint64_t width_ns) {
        // The closing edge restores the level of `at_ns`, so the wire should have no edge of its
        // own within the width: such an edge would be overridden until the wire's next change. A
        // pulse of 50,000 at 1,255 ms ends at 1,255,050,000 ns.
        const bool level = level_at(name, at_ns);
        changes.push_back({at_ns, code.at(name), !level});
        changes.push_back({at_ns + width_ns, code.at(name), level});
    }
    // The wire left where it was at `from_ns`.
    void cut(const std::string &name, uint64_t from_ns) {
        std::vector<Change> kept;
        for (const Change &c : changes) {
            // Changes of other wires pass untouched. Without its later changes the wire keeps the
            // last level it had before `from_ns`.
            if (c.code != code.at(name) || c.ns < from_ns)
                kept.push_back(c);
        }
        changes = kept;
    }
    // Works on a copy of the changes, so that one Vcd can be written several times with different
    // cuts. `drop` and `rename` go by wire name; a renamed wire keeps its code, so its changes
    // need no editing.
    void write(const std::string &path, uint64_t from_ns = 0,
               const std::set<std::string> &drop = {},
               const std::map<std::string, std::string> &rename = {}) const {
        std::vector<Change> sorted = changes;
        // Stable, because order matters among changes at one time: a pulse that starts on the
        // wire's own edge was appended after it and so has the last word, as level_at assumed.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Change &a, const Change &b) { return a.ns < b.ns; });
        std::set<std::string> dropped;
        for (const std::string &name : drop)
            dropped.insert(code.at(name));
        std::ofstream out(path);
        for (std::string line : head) {
            std::istringstream w(line);
            std::string var, type, width, c, name;
            if (w >> var >> type >> width >> c >> name && var == "$var") {
                if (dropped.count(c))
                    continue;
                if (rename.count(name))
                    line = "$var wire 1 " + c + " " + rename.at(name) + " $end";
            }
            out << line << '\n';
        }
        // Joined at from_ns: the levels then are the dump's.
        std::map<std::string, bool> levels = initial;
        // Changes up to and including `from_ns` are folded into the starting levels, and k is left
        // at the first one still to be written.
        size_t k = 0;
        for (; k < sorted.size() && sorted[k].ns <= from_ns; ++k)
            levels[sorted[k].code] = sorted[k].level;
        out << "#0\n$dumpvars\n";
        for (const auto &[c, level] : levels) {
            if (!dropped.count(c))
                out << (level ? '1' : '0') << c << '\n';
        }
        out << "$end\n";
        // What remains lies later than `from_ns`, so the first shifted time is at least 1 and gets
        // its stamp. Later changes at the same time share one stamp.
        uint64_t last = 0;
        for (; k < sorted.size(); ++k) {
            if (dropped.count(sorted[k].code))
                continue;
            // With a start at 1,203 ms, a change at 1,203,000,500 ns is written at #500. The end
            // is shifted alike, so `from_ns` must not lie past it: the subtraction is unsigned.
            const uint64_t t = sorted[k].ns - from_ns;
            if (t != last)
                out << '#' << t << '\n';
            last = t;
            out << (sorted[k].level ? '1' : '0') << sorted[k].code << '\n';
        }
        out << '#' << end_ns - from_ns << '\n';
    }
};

class BenchCaptureCases : public ::testing::Test {
  protected:
    // One run of the boat's own firmware on the host build serves the whole suite. The tests must
    // leave this file alone and write their altered captures to paths of their own.
    static void SetUpTestSuite() {
        vcd_path_ = new std::string(waveforms(Build::Host, "", kSweep, "sweep"));
    }
    static void TearDownTestSuite() {
        unlink(vcd_path_->c_str());
        delete vcd_path_;
    }
    static std::string *vcd_path_;
};
std::string *BenchCaptureCases::vcd_path_ = nullptr;

constexpr uint64_t kMs = 1'000'000;  // in the VCD's nanoseconds

TEST_F(BenchCaptureCases, NoiseTheFirmwareCouldNotSeeHoldsAndALongerPulseIsJudged) {
    const Vcd clean(*vcd_path_);
    struct Noise {
        const char *what;
        std::vector<std::tuple<const char *, uint64_t, uint64_t>> pulses;  // wire, at, width
        const char *verdict;                                               // the line's start
    };
    // A one-sample glitch on each wire, at moments where the firmware reads it or not at all:
    // the servo's pulse and its low phase, the link mid-character and idle, the index after
    // homing, one vane phase alone (a count up and back), the bus's clock between transfers.
    std::vector<std::tuple<const char *, uint64_t, uint64_t>> glitches;
    // Forty rounds 61 ms apart reach from 0.5 s to about 2.88 s of the 3 s run. The extra 3,217 ns
    // a round moves the glitches against anything that repeats in whole milliseconds.
    for (uint64_t k = 0; k < 40; ++k) {
        const uint64_t at = 500 * kMs + k * 61 * kMs + 3'217 * k;
        // The first digit of the pin number spreads the wires within a round: PA10 comes 7,001 ns
        // in and PB8 56,008 ns. Wires with the same digit, such as PB5 and PA5, glitch together.
        for (const char *wire : {"PB8", "PB5", "PA9", "PA10", "PA8", "PA0", "PA5"})
            glitches.emplace_back(wire, at + 7'001 * (wire[3] - '0'), 1);
    }
    // Verdicts are compared as prefixes, so "at 1.2" accepts 1.20 to 1.29 s for the pulse at 1.255
    // s, and "at 2.50" the 10 ms from 2.5 s on.
    const Noise cases[] = {
        {"glitches of one sample", glitches, "holds"},
        {"a 50 us pulse on the servo's wire",
         {{"PB8", 1'250 * kMs + 5 * kMs, 50'000}},
         "violated: servo at 1.2"},
        {"a start bit's worth of noise on the steering line: a byte the firmware would take",
         {{"PA10", 2'500 * kMs, 80'000}},
         "violated: motor at 2.50"},
    };
    for (const Noise &n : cases) {
        // A fresh copy for each case, or the pulses of one would stay in the next.
        Vcd noisy = clean;
        for (const auto &[wire, at, width] : n.pulses)
            noisy.pulse(wire, at, width);
        const std::string path = temp_path("noisy.vcd");
        noisy.write(path);
        const Outcome o = check({path});
        EXPECT_EQ(verdict_line(o.out).rfind(n.verdict, 0), 0u) << n.what << ": " << o.out << o.err;
        EXPECT_EQ(o.status, std::string(n.verdict) == "holds" ? 0 : 1) << n.what;
        unlink(path.c_str());
    }
}

TEST_F(BenchCaptureCases, AWireCutHalfwayIsNamed) {
    const Vcd clean(*vcd_path_);
    struct Cut {
        const char *wire;
        int status;
        const char *verdict, *silent;
    };
    // Both wires are cut at 1.5 s, and the times name their last change before that: "1.49" leaves
    // 10 ms for it, "1.4" leaves 100 ms.
    const Cut cases[] = {
        // The link stops mid-run: the judge sees the line idle.
        {"PA9", 1, "violated: link at 1.49", "silent: PA9 from 1.49"},
        // The servo's wire stops: no pulse is judged wrong, and the report names the silence.
        {"PB8", 0, "holds", "silent: PB8 from 1.4"},
    };
    for (const Cut &c : cases) {
        Vcd cut = clean;
        cut.cut(c.wire, 1'500 * kMs);
        const std::string path = temp_path("cut.vcd");
        cut.write(path);
        const Outcome o = check({path});
        EXPECT_EQ(o.status, c.status) << c.wire << ": " << o.out << o.err;
        EXPECT_EQ(verdict_line(o.out).rfind(c.verdict, 0), 0u) << c.wire << ": " << o.out;
        EXPECT_NE(o.out.find(c.silent), std::string::npos) << c.wire << ": " << o.out;
        unlink(path.c_str());
    }
}

TEST_F(BenchCaptureCases, AMissingIndexSkipsWhatNeedsItAndIsAnErrorWhenChosen) {
    const Vcd clean(*vcd_path_);
    const std::string path = temp_path("no_index.vcd");
    // Takes out the wire's $var line as well as its changes, so the channel is absent and not
    // merely silent.
    clean.write(path, 0, {"PA8"});
    const Outcome all = check({path});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_NE(all.out.find("judged: motor\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("skipped: link (no channel for PA8)"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("skipped: servo (no channel for PA8)"), std::string::npos) << all.out;
    // The same capture as above, where servo was skipped with status 0. Asked for by name, an
    // invariant that cannot be judged is an error.
    const Outcome chosen = check({path, "--invariant", "servo"});
    EXPECT_EQ(chosen.status, 2);
    EXPECT_NE(chosen.err.find("servo needs PA8: no channel for it"), std::string::npos)
        << chosen.err;
    unlink(path.c_str());
}

TEST_F(BenchCaptureCases, ACaptureStartedAfterHomingIsJudgedFromItsFirstWholePass) {
    const Vcd clean(*vcd_path_);
    const std::string path = temp_path("late.vcd");
    clean.write(path, 1'203 * kMs);
    const Outcome o = check({path, "--json"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const nlohmann::json j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j["verdict"], "ok");
    // ASSERT, because the lines below index into this object, and reading a missing key of a const
    // json is undefined.
    ASSERT_TRUE(j.contains("joined_late")) << o.out;
    EXPECT_GE(j["joined_late"]["first_pass"].get<int>(), 1);
    // Times count from the start of the capture, not of the run: write shifted 1.203 s to 0, so a
    // first pass within 0.06 s means judging began soon after joining.
    EXPECT_LT(j["joined_late"]["t_s"].get<double>(), 0.06);
    const Outcome text = check({path});
    EXPECT_NE(text.out.find("started after homing: judged from pass "), std::string::npos)
        << text.out;
    unlink(path.c_str());
}

TEST_F(BenchCaptureCases, ChannelsAreMappedByAFileOrTheCommandLine) {
    const Vcd clean(*vcd_path_);
    std::map<std::string, std::string> rename;
    std::string map_json = "{";
    // The position gives the new name: PA0 becomes D0 and PA10, the eighth, D7. The loop builds
    // the rename for write and the reverse map, {"D0": "PA0", "D1": "PA1", ...}, for --map.
    const char *pins[] = {"PA0", "PA1",  "PA8", "PB8", "PB0", "PB5",
                          "PA9", "PA10", "PA4", "PA5", "PA6", "PA7"};
    for (int k = 0; k < 12; ++k) {
        rename[pins[k]] = "D" + std::to_string(k);
        map_json +=
            std::string(k ? ", " : "") + "\"D" + std::to_string(k) + "\": \"" + pins[k] + "\"";
    }
    map_json += "}";
    const std::string path = temp_path("renamed.vcd"), map = temp_path("map.json");
    clean.write(path, 0, {}, rename);
    std::ofstream(map) << map_json;
    // Channels with unknown names are no error by themselves: nothing is judged and the status is
    // 0, so the "judged" line has to be checked too.
    const Outcome unmapped = check({path});
    EXPECT_EQ(unmapped.status, 0);
    EXPECT_NE(unmapped.out.find("judged: nothing\n"), std::string::npos) << unmapped.out;
    const Outcome mapped = check({path, "--map", map, "--json"});
    EXPECT_EQ(mapped.status, 0) << mapped.out << mapped.err;
    const nlohmann::json j = nlohmann::json::parse(mapped.out);
    EXPECT_EQ(j["judged"], (nlohmann::json{"link", "servo", "motor"}));
    EXPECT_EQ(j["pins"]["PA10"], "D7");
    struct Bad {
        std::vector<std::string> args;
        const char *error;
    };
    // One mistake a case, each added to an otherwise usable command line. The last hands the VCD
    // itself over as the map.
    const Bad cases[] = {
        {{"--channel", "D0=PA0", "--channel", "D1=PA0"}, "PA0 given twice ('D0' and 'D1')"},
        {{"--channel", "D0=PA0", "--channel", "D0=PA1"}, "channel 'D0' mapped twice"},
        {{"--channel", "D99=PA0"}, "'D99' is not a channel of the capture (D0 D1"},
        {{"--channel", "D0=PC13"}, "'D0=PC13': not one of the board's pins"},
        {{"--channel", "D0"}, "--channel 'D0': expected NAME=PIN"},
        {{"--invariant", "heel"}, "invariant 'heel': not one of link, servo, motor"},
        {{"--map", path}, "not JSON"},
    };
    for (const Bad &b : cases) {
        std::vector<std::string> args{path};
        args.insert(args.end(), b.args.begin(), b.args.end());
        const Outcome o = check(args);
        EXPECT_EQ(o.status, 2) << b.error << ": " << o.err;
        EXPECT_NE(o.err.find(b.error), std::string::npos) << o.err;
        // An error goes to the error stream alone, so whoever reads the output as a report or as
        // JSON finds it empty.
        EXPECT_EQ(o.out, "");
    }
    unlink(path.c_str());
    unlink(map.c_str());
}

#ifdef SIGROK_CLI_PATH
TEST_F(BenchCaptureCases, ABadSessionFileOrASlowAnalyserIsAnErrorWithItsPlace) {
    // 1 GHz / 2000 is 500,000 Hz, half the lowest rate accepted.
    const std::string slow = session(*vcd_path_, 2000);  // 500 kHz
    const Outcome o = check({slow});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(slow + ": sample rate 500000 Hz, below the 1 MHz"), std::string::npos)
        << o.err;
    const std::string good = session(*vcd_path_, 250);
    const std::string bytes = slurp(good);
    const std::string cut = temp_path("cut.sr");
    // A zip keeps its directory at the end, so the first half of the file has lost it.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const Outcome truncated = check({cut});
    EXPECT_EQ(truncated.status, 2);
    EXPECT_NE(truncated.err.find(cut + ": not a readable session file"), std::string::npos)
        << truncated.err;
    const Outcome missing = check({temp_path("nothing.sr")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot be opened"), std::string::npos) << missing.err;
    for (const std::string &p : {slow, good, cut})
        unlink(p.c_str());
}
#endif

// The JSON verdict is a campaign line's: "ok", or the invariant with its time and what was seen
// and expected.
TEST_F(BenchCaptureCases, TheJsonVerdictIsTheCampaignsLine) {
    Vcd noisy(*vcd_path_);
    noisy.pulse("PB8", 1'255 * kMs, 50'000);
    const std::string path = temp_path("verdict.vcd");
    noisy.write(path);
    const Outcome o = check({path, "--json"});
    EXPECT_EQ(o.status, 1);
    const nlohmann::json j = nlohmann::json::parse(o.out);
    const nlohmann::json &v = j["verdict"];
    EXPECT_EQ(v["invariant"], "servo");
    // The verdict's time need not be the pulse's own edge; 30 ms to either side are allowed.
    EXPECT_NEAR(v["t_s"].get<double>(), 1.255, 0.03);
    EXPECT_EQ(v["seen"].get<std::string>().rfind("pulse ", 0), 0u) << v;
    EXPECT_TRUE(v["expected"].is_string());
    // A VCD's rate comes from its timescale: one nanosecond a step is 1 GHz.
    EXPECT_EQ(j["samplerate_hz"], 1'000'000'000u);
    unlink(path.c_str());
}

}  // namespace
