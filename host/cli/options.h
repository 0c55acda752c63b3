// The checks the commands' options share, each saying plainly what was expected.
#ifndef CLI_OPTIONS_H
#define CLI_OPTIONS_H

#include <CLI/CLI.hpp>
#include <string>

namespace cli {

// A number from at_least to at_most (CLI11's own range check prints the largest double).
CLI::Validator number_in(double at_least, double at_most, const std::string &expected,
                         const std::string &name);

// A run's length, bounded as a scenario's duration_s is.
const CLI::Validator &duration_seconds();
// A whole number from 0 to 2^64 - 1.
const CLI::Validator &whole_number();

}  // namespace cli

#endif
