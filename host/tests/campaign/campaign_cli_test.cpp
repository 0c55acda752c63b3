// boatsim campaign as a user runs it: its exit statuses, its report, its failures, its shards.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/scenario.h"
#include "system_fixture.h"

extern char **environ;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ran {
    int status;  // -1: killed at the deadline
    std::string err;
};

class CampaignCli : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "campaign_cli_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs `program` with `args`, killed if it outlives `seconds`: a hung campaign fails.
    Ran run(const std::string &program, std::vector<std::string> args, double seconds = 120,
            double signal_after = 0, int signal = SIGINT) {
        args.insert(args.begin(), program);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err = path("stderr");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        bool signalled = false;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (signal_after > 0 && !signalled && s > signal_after) {
                kill(pid, signal);
                signalled = true;
            }
            if (s > seconds) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return {-1, slurp(err)};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(err)};
    }
    Ran campaign(std::vector<std::string> args, double seconds = 120) {
        args.insert(args.begin(), "campaign");
        return run(BOATSIM_PATH, args, seconds);
    }

    // The report's lines by run index, without the wall time, which no two runs share.
    static std::map<uint64_t, json> report(const std::string &dir) {
        std::map<uint64_t, json> lines;
        std::ifstream in(dir + "/report.jsonl");
        for (std::string text; std::getline(in, text);) {
            json line = json::parse(text);
            line.erase("wall_s");
            const uint64_t run = line.at("run").get<uint64_t>();
            EXPECT_EQ(lines.count(run), 0u) << "run " << run << " twice";
            lines[run] = line;
        }
        return lines;
    }

    // A good run's line made the line of a failed run 4, whose scenario is failures/4.json; a
    // line that does not say its campaign's size, as lines from before did not.
    static json failure_of(const std::string &good) {
        json failing = json::parse(good);
        failing.erase("campaign_runs");
        failing.erase("shards");
        failing["run"] = 4;
        failing["verdict"] = {{"invariant", "servo"},
                              {"t_s", 1.0},
                              {"seen", "a"},
                              {"expected", "b"},
                              {"scenario_file", "failures/4.json"}};
        return failing;
    }

    std::string dir_;
};

TEST_F(CampaignCli, ShardsAddUpToTheWholeCampaignAndMergeJoinsThem) {
    const std::vector<std::string> common = {"--runs", "14", "--seed", "9", "--duration", "2"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    ASSERT_EQ(campaign(with({"--jobs", "2", "--out", path("whole")})).status, 0);
    for (const char *k : {"1", "2", "3"}) {
        const Ran r =
            campaign(with({"--jobs", "1", "--shard", std::string(k) + "/3", "--out", path(k)}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("shard " + std::string(k) + "/3"), std::string::npos) << r.err;
    }
    const std::map<uint64_t, json> whole = report(path("whole"));
    ASSERT_EQ(whole.size(), 14u);
    EXPECT_EQ(whole.begin()->first, 0u);
    EXPECT_EQ(whole.rbegin()->first, 13u);
    size_t sliced = 0;
    for (const char *k : {"1", "2", "3"}) {
        for (const auto &[run, line] : report(path(k))) {
            EXPECT_EQ(run % 3, static_cast<uint64_t>(std::stoi(k) - 1));
            // The line says its shard count; the rest is the unsharded campaign's line.
            EXPECT_EQ(line.at("shards"), 3);
            json as_whole = line;
            as_whole["shards"] = 1;
            EXPECT_EQ(as_whole, whole.at(run)) << "run " << run << " differs in shard " << k;
            ++sliced;
        }
    }
    EXPECT_EQ(sliced, 14u);

    const Ran merged = run(BOATSIM_PATH, {"campaign", "--merge", path("1"), path("2"), path("3"),
                                          "--out", path("merged")});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_NE(merged.err.find("14 runs, 14 passed, 0 failed"), std::string::npos) << merged.err;
    EXPECT_EQ(report(path("merged")), whole);

    // A shard given twice would count its runs twice.
    const Ran twice = run(BOATSIM_PATH, {"campaign", "--merge", path("1"), path("2"), path("1"),
                                         "--out", path("twice")});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("run 0 is also in"), std::string::npos) << twice.err;
    EXPECT_FALSE(fs::exists(path("twice")));
    // A campaign of another seed is not a shard of this one.
    ASSERT_EQ(campaign({"--runs", "2", "--seed", "10", "--duration", "2", "--shard", "2/3", "--out",
                        path("other")})
                  .status,
              0);
    const Ran other =
        run(BOATSIM_PATH, {"campaign", "--merge", path("1"), path("other"), "--out", path("m2")});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("of another campaign"), std::string::npos) << other.err;
    ASSERT_EQ(campaign({"--runs", "2", "--seed", "9", "--duration", "1", "--shard", "2/3", "--out",
                        path("shorter")})
                  .status,
              0);
    EXPECT_EQ(
        run(BOATSIM_PATH, {"campaign", "--merge", path("1"), path("shorter"), "--out", path("m3")})
            .status,
        2);
}

// The boat's own firmware holds every invariant over a few hundred random runs.
TEST_F(CampaignCli, PresentFirmwareHoldsOverThreeHundredRuns) {
    const Ran r = campaign(
        {"--runs", "300", "--duration", "2", "--seed", "2", "--jobs", "2", "--out", path("c")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("300 runs, 300 passed, 0 failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("runs/s"), std::string::npos) << r.err;
    const auto lines = report(path("c"));
    ASSERT_EQ(lines.size(), 300u);
    for (const auto &[run, line] : lines) {
        EXPECT_EQ(line.at("verdict"), "ok") << line.dump();
        EXPECT_EQ(line.at("simulated_s").get<double>(), 2.0);
        EXPECT_EQ(line.at("firmware"), "host build");
        // The scenario in the line is the run's, as a file boatsim reads.
        EXPECT_NO_THROW(board::parse_scenario(line.at("scenario").dump(), "line"));
    }
    EXPECT_TRUE(fs::is_empty(path("c/failures")));
}

TEST_F(CampaignCli, ARunPastItsWallClockLimitIsATimeoutNotAHang) {
    const Ran r = campaign({"--runs", "3", "--duration", "3000", "--run-timeout", "0.02", "--jobs",
                            "3", "--out", path("c")},
                           30);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("timeout"), std::string::npos) << r.err;
    const auto lines = report(path("c"));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto &[run, line] : lines) {
        const json &v = line.at("verdict");
        EXPECT_EQ(v.at("invariant"), "timeout");
        EXPECT_EQ(v.at("scenario_file"), "failures/" + std::to_string(run) + ".json");
        // The run's scenario is kept; a hang is not shrunk, each attempt would wait it out.
        EXPECT_NO_THROW(
            board::load_scenario(path("c/") + v.at("scenario_file").get<std::string>()));
        EXPECT_FALSE(v.contains("shrunk_file"));
    }
}

TEST_F(CampaignCli, CtrlCStopsTheWorkersAndKeepsTheReportSoFar) {
    const Ran r = run(BOATSIM_PATH,
                      {"campaign", "--runs", "100000", "--shard", "2/3", "--duration", "10",
                       "--jobs", "2", "--out", path("c")},
                      20, 0.5);
    EXPECT_EQ(r.status, 130) << r.err;
    const auto lines = report(path("c"));
    for (const auto &[run, line] : lines)
        EXPECT_EQ(line.at("verdict"), "ok");
    // Said first, with the runs of the shard it was asked for: 1, 4, ... 99998.
    EXPECT_EQ(r.err.rfind("campaign: stopped after " + std::to_string(lines.size()) +
                              " of 33333 runs (SIGINT)\n",
                          0),
              0u)
        << r.err;
}

// Runs off the generator's millisecond grid end, and a stop signal ends their campaign: once,
// such a run drew points towards an end it never reached, without looking at the signals.
TEST_F(CampaignCli, RunsOffTheMillisecondGridEndAndAStopSignalEndsTheirCampaign) {
    const Ran whole = campaign(
        {"--runs", "20", "--duration", "1.0004", "--jobs", "2", "--out", path("whole")}, 30);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto lines = report(path("whole"));
    ASSERT_EQ(lines.size(), 20u);
    for (const auto &[run, line] : lines)
        EXPECT_EQ(line.at("simulated_s").get<double>(), 1.0004) << line.dump();
    for (const auto &[sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        const std::string out = path("stopped" + std::to_string(sig));
        const Ran r = run(
            BOATSIM_PATH,
            {"campaign", "--runs", "1000000", "--duration", "0.0004", "--jobs", "2", "--out", out},
            10, 0.5, sig);
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_NE(r.err.find("campaign: stopped after"), std::string::npos) << r.err;
    }
}

// A run of the longest duration takes about a second to write into the report: a SIGTERM that
// comes meanwhile ends the campaign as a stop, the run left out, no line cut short.
TEST_F(CampaignCli, AStopWhileALongRunIsWrittenEndsTheCampaign) {
    const Ran r = run(BOATSIM_PATH,
                      {"campaign", "--runs", "4", "--duration", "1e6", "--run-timeout", "0.5",
                       "--jobs", "1", "--out", path("c")},
                      60, 1.2, SIGTERM);
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_EQ(r.err.rfind("campaign: stopped after ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" of 4 runs (SIGTERM)\n"), std::string::npos) << r.err;
    EXPECT_LT(report(path("c")).size(), 4u);  // each line read back whole
}

// A shard's directory may come from a machine nobody trusts: a merge reads regular files only,
// none through a symbolic link, and refuses anything else with the path, writing nothing.
struct Hostile {
    const char *what;
    std::function<void(const std::string &shard, const std::string &elsewhere)> plant;
    const char *message;
};

void PrintTo(const Hostile &h, std::ostream *os) {
    *os << h.what;
}

class CampaignHostileShard : public CampaignCli, public testing::WithParamInterface<Hostile> {};

TEST_P(CampaignHostileShard, IsRefusedWithItsPath) {
    ASSERT_EQ(campaign({"--runs", "1", "--duration", "1", "--out", path("c")}).status, 0);
    const json failing = failure_of(slurp(path("c/report.jsonl")));
    const std::string shard = path("shard"), elsewhere = path("elsewhere");
    fs::create_directories(shard + "/failures");
    fs::create_directories(elsewhere);
    std::ofstream(shard + "/report.jsonl") << failing.dump() << "\n";
    std::ofstream(elsewhere + "/4.json") << "the merging machine's secret\n";
    GetParam().plant(shard, elsewhere);
    const Ran r = run(BOATSIM_PATH, {"campaign", "--merge", shard, "--out", path("m")}, 10);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("m")));
}

INSTANTIATE_TEST_SUITE_P(
    Merge, CampaignHostileShard,
    testing::Values(Hostile{"failure_links_out",
                            [](const std::string &shard, const std::string &elsewhere) {
                                fs::create_symlink(elsewhere + "/4.json",
                                                   shard + "/failures/4.json");
                            },
                            "shard/failures/4.json: is a symbolic link"},
                    Hostile{"failures_link_out",
                            [](const std::string &shard, const std::string &elsewhere) {
                                fs::remove_all(shard + "/failures");
                                fs::create_directory_symlink(elsewhere, shard + "/failures");
                            },
                            "shard/failures/4.json: its directory failures is a symbolic link"},
                    Hostile{"failure_is_a_fifo",
                            [](const std::string &shard, const std::string &) {
                                ASSERT_EQ(mkfifo((shard + "/failures/4.json").c_str(), 0644), 0);
                            },
                            "shard/failures/4.json: is not a regular file"},
                    Hostile{"failure_is_a_directory",
                            [](const std::string &shard, const std::string &) {
                                fs::create_directories(shard + "/failures/4.json");
                            },
                            "shard/failures/4.json: is a directory"},
                    Hostile{"report_is_a_directory",
                            [](const std::string &shard, const std::string &) {
                                fs::remove(shard + "/report.jsonl");
                                fs::create_directories(shard + "/report.jsonl");
                            },
                            "shard/report.jsonl: is a directory"},
                    Hostile{"report_is_a_fifo",
                            [](const std::string &shard, const std::string &) {
                                fs::remove(shard + "/report.jsonl");
                                ASSERT_EQ(mkfifo((shard + "/report.jsonl").c_str(), 0644), 0);
                            },
                            "shard/report.jsonl: is not a regular file"},
                    Hostile{"report_links_to_a_device",
                            [](const std::string &shard, const std::string &) {
                                fs::remove(shard + "/report.jsonl");
                                fs::create_symlink("/dev/zero", shard + "/report.jsonl");
                            },
                            "shard/report.jsonl: is a symbolic link"}),
    [](const testing::TestParamInfo<Hostile> &info) { return std::string(info.param.what); });

// --out makes its files below the directory, never through a link there, dangling or not.
TEST_F(CampaignCli, OutWritesNothingThroughALink) {
    const std::string outside = path("outside.jsonl"), elsewhere = path("elsewhere");
    fs::create_directories(path("dangling"));
    fs::create_symlink(outside, path("dangling/report.jsonl"));
    const Ran dangling = campaign({"--runs", "1", "--duration", "1", "--out", path("dangling")});
    EXPECT_EQ(dangling.status, 2) << dangling.err;
    EXPECT_NE(dangling.err.find("already holds a campaign's report.jsonl (a symbolic link)"),
              std::string::npos)
        << dangling.err;
    EXPECT_FALSE(fs::exists(outside));
    // A failing run's scenario goes to failures/, which must be the directory's own.
    fs::create_directories(elsewhere);
    fs::create_directories(path("linked"));
    fs::create_directory_symlink(elsewhere, path("linked/failures"));
    const std::vector<std::string> failing = {"--runs",        "1",   "--duration", "3000",
                                              "--run-timeout", "0.02"};
    std::vector<std::string> args = failing;
    args.insert(args.end(), {"--out", path("linked")});
    const Ran linked = campaign(args, 30);
    EXPECT_EQ(linked.status, 2) << linked.err;
    EXPECT_NE(linked.err.find("failures is a symbolic link"), std::string::npos) << linked.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // A link left in failures/ where a failure's file goes is not written through.
    fs::create_directories(path("planted/failures"));
    std::ofstream(outside) << "kept\n";
    fs::create_symlink(outside, path("planted/failures/0.json"));
    args = failing;
    args.insert(args.end(), {"--out", path("planted")});
    const Ran planted = campaign(args, 30);
    EXPECT_EQ(planted.status, 1) << planted.err;
    EXPECT_NE(planted.err.find("failures/0.json: is a symbolic link"), std::string::npos)
        << planted.err;
    EXPECT_EQ(slurp(outside), "kept\n");
}

// The campaign the engines' tests run: small, so that the test stays quick under the sanitizers.
const char *const kEngineCampaign = "--runs 80 --duration 2 --seed 1";

// The lines of `name` in the engines' folder that read "KEY: [...]", each array's first string:
// the commands a manifest gives the engine to run, their campaign made the tests' small one.
std::vector<std::string> flow_commands(const std::string &name, const std::string &key) {
    const fs::path file = fs::path(ORVANEL_SCENARIOS_DIR).parent_path() / "tools/shards" / name;
    std::istringstream in(slurp(file.string()));
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(key + ": [");
        if (at != std::string::npos && line.find_first_not_of(' ') == at)
            commands.push_back(json::parse(line.substr(at + key.size() + 2)).at(0));
    }
    for (std::string &c : commands) {
        const std::string size = "--runs 10000 --seed 1";
        const size_t at = c.find(size);
        if (at != std::string::npos)
            c.replace(at, size.size(), kEngineCampaign);
    }
    return commands;
}

// A campaign as 8 shards, each run as its engine runs it from the engine's own file in tools/
// with the variables the engine sets, merges to exactly the unsharded campaign, run for run.
struct Engine {
    const char *name;
    // The shell commands that run shard `k` (1 to 8) and then merge into results/all, from the
    // directory where results/ goes.
    std::function<std::string(int k)> shard;
    std::string merge;
};

void PrintTo(const Engine &e, std::ostream *os) {
    *os << e.name;
}

class CampaignEngine : public CampaignCli, public testing::WithParamInterface<Engine> {};

TEST_P(CampaignEngine, RunsEightShardsThatMergeToTheUnshardedCampaign) {
    const Engine &e = GetParam();
    const std::string tools = (fs::path(ORVANEL_SCENARIOS_DIR).parent_path() / "tools").string();
    // None of the engines' own variables from wherever the test itself runs.
    const std::string prelude =
        "unset JOB_COMPLETION_INDEX SLURM_ARRAY_TASK_ID PARALLEL_SEQ CI_NODE_INDEX "
        "BOATSIM_SHARDS; export PATH=" +
        fs::path(BOATSIM_PATH).parent_path().string() + ":$PATH BOATSIM=" + BOATSIM_PATH +
        " TOOLS=" + tools + "; cd " + dir_ + "; ";
    const int shards = e.shard ? 8 : 1;
    for (int k = 1; k <= shards; ++k) {
        const Ran r = run("/bin/sh", {"-c", prelude + (e.shard ? e.shard(k) : e.merge)}, 120);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    if (e.shard) {
        const Ran merged = run("/bin/sh", {"-c", prelude + e.merge}, 60);
        ASSERT_EQ(merged.status, 0) << merged.err;
        EXPECT_NE(merged.err.find("merged 8 reports: 80 runs, 80 passed, 0 failed"),
                  std::string::npos)
            << merged.err;
    }
    ASSERT_EQ(campaign({"--runs", "80", "--duration", "2", "--seed", "1", "--jobs", "4", "--out",
                        path("whole")})
                  .status,
              0);
    EXPECT_EQ(report(path("whole")).size(), 80u);
    EXPECT_EQ(report(path("results/all")), report(path("whole")));
}

INSTANTIATE_TEST_SUITE_P(
    Shards, CampaignEngine,
    testing::Values(
        // The script runs its shards and the merge itself.
        Engine{"gnu_parallel", nullptr,
               std::string("$TOOLS/shards/parallel results 8 --jobs 1 ") + kEngineCampaign},
        Engine{"slurm",
               [](int k) {
                   return "SLURM_ARRAY_TASK_ID=" + std::to_string(k - 1) +
                          " SLURM_ARRAY_TASK_COUNT=8 SLURM_ARRAY_TASK_MIN=0 "
                          "SLURM_ARRAY_TASK_MAX=7 SLURM_CPUS_PER_TASK=2 bash "
                          "$TOOLS/shards/slurm.sbatch " +
                          std::string(kEngineCampaign);
               },
               "boatsim campaign --merge results/shard-* --out results/all"},
        Engine{"kubernetes",
               [](int k) {
                   const std::vector<std::string> args = flow_commands("kubernetes.yaml", "args");
                   EXPECT_EQ(args.size(), 1u);
                   return "JOB_COMPLETION_INDEX=" + std::to_string(k - 1) +
                          " BOATSIM_SHARDS=8 RESULTS=results /bin/sh -c '" + args.at(0) + "'";
               },
               "boatsim campaign --merge results/shard-* --out results/all"},
        Engine{"gitlab_ci",
               [](int k) {
                   const std::vector<std::string> script = flow_commands("gitlab-ci.yml", "script");
                   EXPECT_EQ(script.size(), 2u);
                   return "CI_NODE_INDEX=" + std::to_string(k) + " CI_NODE_TOTAL=8 /bin/sh -c '" +
                          script.at(0) + "'";
               },
               flow_commands("gitlab-ci.yml", "script").at(1)}),
    [](const testing::TestParamInfo<Engine> &info) { return std::string(info.param.name); });

// A merge of shards that do not add up to their campaign names the shards short of runs, and
// writes nothing: a shard that was never run, and one stopped halfway.
TEST_F(CampaignCli, AMergeNamesTheShardsShortOfRuns) {
    for (const char *k : {"1", "2", "3", "4"}) {
        ASSERT_EQ(campaign({"--runs", "40", "--duration", "1", "--shard", std::string(k) + "/4",
                            "--jobs", "2", "--out", path(k)})
                      .status,
                  0);
    }
    // Shard 4 stopped after three runs.
    std::istringstream in(slurp(path("4/report.jsonl")));
    std::ofstream cut(path("4/report.jsonl"), std::ios::trunc);
    std::string line;
    for (int n = 0; n < 3 && std::getline(in, line); ++n)
        cut << line << "\n";
    cut.close();
    const Ran r = run(BOATSIM_PATH,
                      {"campaign", "--merge", path("1"), path("2"), path("4"), "--out", path("m")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("not the whole campaign of 40 runs, only 23: shard 3/4 has 0 of its 10 "
                         "runs, shard 4/4 has 3 of its 10 runs"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("m")));
    // All four whole: the merge is the campaign, its lines as one unsharded would write them.
    ASSERT_EQ(
        campaign({"--runs", "40", "--duration", "1", "--shard", "4/4", "--out", path("4b")}).status,
        0);
    const Ran whole = run(BOATSIM_PATH, {"campaign", "--merge", path("1"), path("2"), path("3"),
                                         path("4b"), "--out", path("m")});
    EXPECT_EQ(whole.status, 0) << whole.err;
    for (const auto &[run, line] : report(path("m"))) {
        EXPECT_EQ(line.at("shards"), 1);
        EXPECT_EQ(line.at("campaign_runs"), 40);
    }
    // Nor does a merge of reports without a run pass for a campaign.
    fs::create_directories(path("empty"));
    std::ofstream(path("empty/report.jsonl")).close();
    const Ran none = run(BOATSIM_PATH, {"campaign", "--merge", path("empty"), "--out", path("n")});
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_NE(none.err.find("no run in the reports given"), std::string::npos) << none.err;
}

struct BadCase {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *message;
};

void PrintTo(const BadCase &c, std::ostream *os) {
    *os << c.what;
}

class CampaignBadInput : public CampaignCli, public testing::WithParamInterface<BadCase> {};

TEST_P(CampaignBadInput, IsNamedAndRunsNothing) {
    const BadCase &c = GetParam();
    std::vector<std::string> args = {BOATSIM_PATH};
    fs::create_directories(path("taken"));
    std::ofstream(path("taken/report.jsonl")) << "";
    for (std::string a : c.args) {
        if (a.rfind("@", 0) == 0)
            a = path(a.substr(1));
        args.push_back(a);
    }
    args.erase(args.begin());
    const Ran r = run(BOATSIM_PATH, args, 30);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("new")));
}

INSTANTIATE_TEST_SUITE_P(
    Options, CampaignBadInput,
    testing::Values(
        BadCase{"no_runs", {"campaign", "--runs", "0", "--out", "@new"}, 2, "--runs"},
        BadCase{"no_jobs", {"campaign", "--jobs", "0", "--out", "@new"}, 2, "--jobs"},
        BadCase{"zero_duration",
                {"campaign", "--duration", "0", "--out", "@new"},
                2,
                "above 0 and at most 1e6"},
        BadCase{"long_duration",
                {"campaign", "--duration", "2e6", "--out", "@new"},
                2,
                "above 0 and at most 1e6"},
        BadCase{"shard_zero", {"campaign", "--shard", "0/2", "--out", "@new"}, 2, "1 <= K <= M"},
        BadCase{"shard_past", {"campaign", "--shard", "3/2", "--out", "@new"}, 2, "1 <= K <= M"},
        BadCase{"shard_text", {"campaign", "--shard", "half", "--out", "@new"}, 2, "K/M"},
        BadCase{"agree_past",
                {"campaign", "--agree", "101", "--out", "@new"},
                2,
                "a percentage from 0 to 100"},
        BadCase{"agree_alone",
                {"campaign", "--agree", "10", "--out", "@new"},
                2,
                "--agree needs --image"},
        BadCase{"no_out", {"campaign", "--runs", "2"}, 2, "--out"},
        BadCase{"out_taken",
                {"campaign", "--runs", "1", "--out", "@taken"},
                2,
                "already holds a campaign"},
        BadCase{"out_under_a_file",
                {"campaign", "--out", "@taken/report.jsonl/x"},
                2,
                "cannot be made"},
        BadCase{"boatsims_own_option",
                {"--quiet", "campaign", "--out", "@new"},
                2,
                "campaign takes its own options"},
        BadCase{"merge_with_runs",
                {"campaign", "--merge", "@taken", "--runs", "3", "--out", "@new"},
                2,
                "excludes"},
        BadCase{"merge_nothing_there",
                {"campaign", "--merge", "@nowhere", "--out", "@new"},
                2,
                "cannot be read"},
        BadCase{"merge_not_a_report",
                {"campaign", "--merge", "@bad", "--out", "@new"},
                2,
                "cannot be read"},
        BadCase{
            "missing_image", {"campaign", "--image", "@none.elf", "--out", "@new"}, 1, "none.elf"},
        BadCase{"empty_image",
                {"campaign", "--image", "", "--out", "@new"},
                1,
                "an empty path names no image"}),
    [](const testing::TestParamInfo<BadCase> &info) { return std::string(info.param.what); });

// The campaign's files never replace the image it runs: an image where the report or a failure's
// scenario would go is refused before any run, by any spelling of --out, and kept; an image
// beside them is no such case.
TEST_F(CampaignCli, OutOverTheImageIsRefusedBeforeTheCampaign) {
    fs::create_directories(path("c/failures"));
    const std::string image = "not an image, and never replaced\n";
    struct Case {
        const char *image, *out;
        bool refused;
    };
    const Case cases[] = {
        {"c/report.jsonl", "c", true},                     // the report
        {"c/failures/0.json", "c", true},                  // run 0's scenario, if it fails
        {"c/failures/0.json", "c/./", true},               // by another spelling
        {"c/failures/other.elf", "c/failures/../", true},  // where the failures go
        {"c/image.elf", "c", false},                       // beside them, never written
    };
    for (const Case &c : cases) {
        std::ofstream(path(c.image)) << image;
        const Ran r = campaign(
            {"--runs", "2", "--duration", "0.5", "--image", path(c.image), "--out", path(c.out)},
            60);
        const bool named =
            r.err.find("the same file as --image " + path(c.image)) != std::string::npos;
        EXPECT_EQ(named, c.refused) << c.image << " in " << c.out << ": " << r.err;
        if (c.refused) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("--out " + path(c.out)), std::string::npos) << r.err;
        }
        EXPECT_EQ(slurp(path(c.image)), image) << c.image;
        fs::remove(path(c.image));
    }
}

TEST_F(CampaignCli, AMalformedReportLineIsNamedOnMerge) {
    ASSERT_EQ(campaign({"--runs", "1", "--duration", "1", "--out", path("c")}).status, 0);
    const std::string good = slurp(path("c/report.jsonl"));
    const json failing = failure_of(good);
    json elsewhere = failing;
    elsewhere["verdict"]["shrunk_file"] = "../../secret";
    json no_seed = json::parse(good);
    no_seed.erase("campaign_seed");
    for (const std::string &bad :
         {std::string("not json"), std::string("[1, 2]"), no_seed.dump(), elsewhere.dump()}) {
        fs::remove_all(path("bad"));
        fs::create_directories(path("bad"));
        std::ofstream(path("bad/report.jsonl")) << good << bad << "\n";
        const Ran r = run(BOATSIM_PATH, {"campaign", "--merge", path("bad"), "--out", path("m")});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("report.jsonl:2: not a campaign's report line"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(path("m")));
    }
    // A failure whose files are missing cannot be joined.
    fs::remove_all(path("bad"));
    fs::create_directories(path("bad"));
    std::ofstream(path("bad/report.jsonl")) << failing.dump() << "\n";
    const Ran r = run(BOATSIM_PATH, {"campaign", "--merge", path("bad"), "--out", path("m")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("failures/4.json: cannot be read"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("m")));
}

TEST_F(CampaignCli, TheImageAgreesWithTheHostBuild) {
    if (image_path().empty())
        GTEST_SKIP() << "the image was not built";
    const Ran r = campaign({"--runs", "6", "--duration", "2", "--jobs", "2", "--image",
                            image_path(), "--agree", "100", "--out", path("c")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = report(path("c"));
    ASSERT_EQ(lines.size(), 6u);
    for (const auto &[run, line] : lines) {
        EXPECT_EQ(line.at("verdict"), "ok") << line.dump();
        EXPECT_EQ(line.at("firmware"), "image and host build");
    }
}

// World runs: the boat sails random winds and boats, steered, on both builds, and every
// invariant holds, the world's with the bench's; the lines carry the world.
TEST_F(CampaignCli, PresentFirmwareHoldsAWorldCampaignOnBothBuilds) {
    std::vector<std::vector<std::string>> builds{{}};
    if (!image_path().empty())
        builds.push_back({"--image", image_path()});
    for (const auto &build : builds) {
        const std::string out = path(build.empty() ? "host" : "image");
        std::vector<std::string> args{"--world",    "--runs", build.empty() ? "200" : "60",
                                      "--duration", "10",     "--jobs",
                                      "4",          "--out",  out};
        args.insert(args.end(), build.begin(), build.end());
        const Ran r = campaign(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("10 s world runs"), std::string::npos) << r.err;
        for (const auto &[run, line] : report(out)) {
            EXPECT_EQ(line.at("verdict"), "ok") << line.dump();
            EXPECT_TRUE(line.at("scenario").contains("world")) << line.dump();
            EXPECT_FALSE(line.at("scenario").contains("vane_deg")) << line.dump();
        }
    }
}

// A campaign on a firmware with a planted fault fails the invariant that fault breaks, and
// leaves the run's scenario with a shrunk one that still fails it, on that firmware only. The
// firmware planted without the release fails a world campaign: the heel window calls for letting
// go while the servo keeps the law's trim.
struct Planted {
    const char *name;
    const char *invariant;
    bool world = false;
};

void PrintTo(const Planted &p, std::ostream *os) {
    *os << p.name;
}

class CampaignPlanted : public CampaignCli, public testing::WithParamInterface<Planted> {};

TEST_P(CampaignPlanted, FailsItsInvariantAndLeavesAShrunkScenarioThatStillDoes) {
    const Planted &p = GetParam();
    const std::string boatsim = std::string(CHECKED_RUN_DIR) + "/boatsim_planted_" + p.name;
    const std::string checked = std::string(CHECKED_RUN_DIR) + "/checked_run_planted_" + p.name;
    if (!fs::exists(boatsim))
        GTEST_SKIP() << "the planted-fault variants were not built (python3 missing)";
    // A world run heels past the limit less often than a bench run: more runs, longer.
    std::vector<std::string> args{"campaign",
                                  "--runs",
                                  p.world ? "300" : "10",
                                  "--duration",
                                  p.world ? "10" : "5",
                                  "--jobs",
                                  p.world ? "4" : "2",
                                  "--shrink-attempts",
                                  "40",
                                  "--out",
                                  path("c")};
    if (p.world)
        args.push_back("--world");
    const Ran r = run(boatsim, args);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(p.invariant), std::string::npos) << r.err;
    int failed = 0;
    for (const auto &[index, line] : report(path("c"))) {
        const json &v = line.at("verdict");
        if (v == "ok")
            continue;
        ++failed;
        EXPECT_EQ(v.at("invariant"), p.invariant) << line.dump();
        EXPECT_GT(v.at("t_s").get<double>(), 0);
        EXPECT_FALSE(v.at("seen").get<std::string>().empty());
        EXPECT_FALSE(v.at("expected").get<std::string>().empty());
        if (failed > 2)
            continue;  // replaying a few is enough
        const std::string original = path("c/") + v.at("scenario_file").get<std::string>();
        const std::string shrunk = path("c/") + v.at("shrunk_file").get<std::string>();
        const board::Scenario a = board::load_scenario(original), b = board::load_scenario(shrunk);
        const auto size = [](const board::Scenario &s) {
            size_t n = s.vane_deg.points().size() + s.heel_deg.points().size() +
                       s.battery_v.points().size();
            if (s.world) {
                n += s.world->gusts.size() + s.world->wind_from_deg.size() +
                     s.world->wind_mps.size();
            }
            for (const auto &burst : s.serial_in)
                n += 1 + burst.bytes.size();
            return n;
        };
        EXPECT_TRUE(size(b) < size(a) || b.duration_s < a.duration_s) << slurp(shrunk);
        EXPECT_EQ(b.world.has_value(), p.world) << slurp(shrunk);
        const std::string seed = std::to_string(line.at("seed").get<uint64_t>());
        const Ran again = run(checked, {"--scenario", shrunk, "--seed", seed});
        EXPECT_EQ(again.status, 1) << slurp(shrunk);
        const Ran sound = run(std::string(CHECKED_RUN_DIR) + "/checked_run",
                              {"--scenario", shrunk, "--seed", seed});
        EXPECT_EQ(sound.status, 0) << "the boat's own firmware fails it too: " << slurp(shrunk);
        // boatsim replays it.
        EXPECT_EQ(run(BOATSIM_PATH, {"--scenario", shrunk, "--seed", seed, "--quiet"}).status, 0);
    }
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CampaignPlanted,
    testing::Values(Planted{"release_order", "servo"}, Planted{"sail_law", "servo"},
                    Planted{"motor_table", "motor"}, Planted{"battery_scale", "link"},
                    Planted{"adc_clock", "findings"}, Planted{"no_homing", "link"},
                    Planted{"no_release", "servo", true}),
    [](const testing::TestParamInfo<Planted> &info) { return std::string(info.param.name); });

}  // namespace
