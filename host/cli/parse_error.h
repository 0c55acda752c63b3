// What boatsim says when its command line does not parse: the help when asked for, else the
// error after "boatsim: ", with the nearest option to one mistyped.
#ifndef CLI_PARSE_ERROR_H
#define CLI_PARSE_ERROR_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace cli {

// The option or subcommand of `names` nearest to `typed`, or "" if none is near enough to be
// what was meant.
std::string nearest(const std::string &typed, const std::vector<std::string> &names);

// Prints the help (exit status 0) or the error (2). `scope` is the command of `app` whose options
// were being read: `app` itself, or a subcommand.
int parse_failure(const CLI::App &app, const CLI::App &scope, const CLI::ParseError &e);

}  // namespace cli

#endif
