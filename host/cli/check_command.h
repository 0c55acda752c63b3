// boatsim check CAPTURE: a logic analyser's recording of a real board judged by the campaign's
// invariants; a readable report on stdout, or the campaign's JSON verdict with --json.
#ifndef CLI_CHECK_COMMAND_H
#define CLI_CHECK_COMMAND_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "check/bench_check.h"

namespace cli {

struct CheckCommand {
    std::string capture, map_file;
    std::vector<std::string> channels;  // NAME=PIN
    check::CheckOptions options;
    double battery_v = 0;
    bool json = false;
    CLI::App *command = nullptr;
    CLI::Option *battery = nullptr;
};

void add_check_command(CLI::App &app, CheckCommand &c);

// The exit status: 0 the capture holds, 1 an invariant is broken, 2 a capture or map that
// cannot be used.
int check_command(CheckCommand &c);

}  // namespace cli

#endif
