// checked_run: one scenario run with the campaign's invariants checked, and the verdict. Built
// for the boat's firmware and for each planted fault (checked_run_planted_NAME), so that a test
// can show which invariant a fault breaks.
//   checked_run --scenario FILE [--image ELF] [--seed N] [--duration S] [--link FILE] [--time]
//               [--no-check]
// stdout: "holds", or "violated: INVARIANT at T s: seen ...; expected ...". --time adds the run's
// wall and CPU time on stderr; --no-check makes the same run with nothing checked, for the
// checker's cost.
// Exit status: 0 every invariant holds; 1 one is broken; 2 bad input; 3 the run, or its --link
// (a full disk), could not be made.
#include <CLI/CLI.hpp>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <string>

#include "board/board.h"
#include "board/scenario.h"
#include "campaign/run_checked.h"
#include "firmware_runner.h"
#include "output_file.h"

int main(int argc, char **argv) {
    CLI::App app{"Runs one scenario with the campaign's invariants checked", "checked_run"};
    std::string scenario_path, link_path;
    campaign::RunOptions options;
    double duration_s = 0;
    app.add_option("--scenario", scenario_path, "JSON scenario")->required();
    app.add_option("--image", options.image_path, "Run this image instead of the host build");
    app.add_option("--seed", options.seed, "The run's seed");
    auto *duration = app.add_option("--duration", duration_s, "Simulated seconds")
                         ->check(CLI::Range(1e-9, board::kMaxSeconds));
    app.add_option("--link", link_path, "Write the bytes the boat sent to this file");
    bool timed = false, unchecked = false;
    app.add_flag("--time", timed, "Print the run's wall time on stderr");
    app.add_flag("--no-check", unchecked, "Run with nothing checked (the checker's cost)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    board::Scenario scenario;
    try {
        scenario = board::load_scenario(scenario_path);
    } catch (const board::ScenarioError &e) {
        std::fprintf(stderr, "checked_run: %s\n", e.what());
        return 2;
    }
    // The link written over the scenario or the image would replace what the run reads.
    try {
        boatsim::check_files_apart({{"--link", link_path}}, {{"--scenario", scenario_path},
                                                             {"--image", options.image_path}});
    } catch (const boatsim::OutputError &e) {
        std::fprintf(stderr, "checked_run: %s\n", e.what());
        return 2;
    }
    if (duration->count() > 0)
        scenario.duration_s = duration_s;
    // Opened before the run, so that a path that cannot take the link costs no run.
    std::unique_ptr<boatsim::OutputFile> link;
    try {
        if (!link_path.empty())
            link = std::make_unique<boatsim::OutputFile>(link_path, "--link");
    } catch (const boatsim::OutputError &e) {
        std::fprintf(stderr, "checked_run: %s\n", e.what());
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    // CPU time too: a busy machine delays a run without making it cost more.
    auto report_time = [&] {
        if (timed) {
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
            std::fprintf(stderr,
                         "checked_run: %.3f s simulated in %.4f s wall time (%.4f s CPU), %.0fx\n",
                         scenario.duration_s, wall, cpu, scenario.duration_s / wall);
        }
    };
    if (unchecked) {
        try {
            board::Board board(scenario, options.seed);
            boatsim::make_runner(board, options.image_path)
                ->run(board::time_at_or_after(scenario.duration_s));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "checked_run: %s\n", e.what());
            return 3;
        }
        report_time();
        return 0;
    }
    const campaign::RunResult result = campaign::run_checked(scenario, options);
    report_time();
    if (link) {
        try {
            link->stream() << result.link_bytes;
            link->commit();
        } catch (const boatsim::OutputError &e) {
            std::fprintf(stderr, "checked_run: %s\n", e.what());
            return 3;
        }
    }
    if (!result.error.empty()) {
        std::fprintf(stderr, "checked_run: %s\n", result.error.c_str());
        if (!result.violation)
            return 3;
    }
    if (!result.violation) {
        std::printf("holds\n");
        return 0;
    }
    const campaign::Verdict &v = *result.violation;
    std::printf("violated: %s at %.9f s: seen %s; expected %s\n", v.invariant.c_str(), v.t_s,
                v.seen.c_str(), v.expected.c_str());
    return 1;
}
