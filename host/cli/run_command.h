// boatsim's run: the firmware on the virtual board once, with the outputs asked for, or live in a
// browser (--serve), or measured (--bench).
#ifndef CLI_RUN_COMMAND_H
#define CLI_RUN_COMMAND_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "simulation.h"

namespace cli {

struct RunOptions {
    boatsim::Settings settings;  // most options land here directly
    std::string scenario_path;   // empty: the built-in demo
    std::string scenario_text;   // as read, kept for a reset of a live run
    double duration_s = 0;       // in place of the scenario's own, when given
    bool quiet = false, stats = false, bench = false, version = false, echo_link = false;
    int bench_runs = 5, gdb_port = 0;
    std::string serve_where, serve_token, speed = "1";
    std::vector<std::string> serve_hosts;
    // Whether these were given, for the checks after parsing.
    CLI::Option *duration = nullptr, *image = nullptr, *gdb = nullptr, *serve = nullptr,
                *token = nullptr;
};

// The run's options on the top-level command.
void add_run_options(CLI::App &app, RunOptions &options);

// The exit status. argc and argv start the run again for a reset from the live view.
int run_command(RunOptions &options, int argc, char **argv);

}  // namespace cli

#endif
