/*
 * Builds the CLI11 validators shared by the commands: each answers an empty string for text it
 * accepts and otherwise a sentence with what was expected and what was typed.
 */
#include "options.h"

#include <cmath>
#include <stdexcept>

#include "board/scenario.h"

namespace cli {

CLI::Validator number_in(double at_least, double at_most, const std::string &expected,
                         const std::string &name) {
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            try {
                size_t used = 0;
                const double v = std::stod(text, &used);
                // stod stops at the first character it cannot use: "5s" gives 5 with used at 1
                // against a size of 2, and is refused. A nan fails the comparisons.
                if (used == text.size() && v >= at_least && v <= at_most)
                    return "";
            } catch (const std::exception &) {
            }
            return "expected " + expected + ", got \"" + text + "\"";
        },
        name);
}

const CLI::Validator &duration_seconds() {
    // The bounds of number_in are inclusive, so the smallest double above 0 is what keeps 0 out.
    static const CLI::Validator check =
        number_in(std::nextafter(0.0, 1.0), board::kMaxSeconds,
                  "a duration in seconds above 0 and at most 1e6", "SECONDS");
    return check;
}

const CLI::Validator &whole_number() {
    static const CLI::Validator check(
        [](std::string &text) -> std::string {
            try {
                // Digits are checked first because stoull takes a sign and would turn "-1" into
                // 2^64 - 1.
                if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
                    std::stoull(text);  // throws past 2^64 - 1
                    return "";
                }
            } catch (const std::exception &) {
            }
            return "expected a whole number from 0 to 2^64 - 1, got \"" + text + "\"";
        },
        "N");
    return check;
}

}  // namespace cli
