#include "parse_error.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "exit_status.h"

namespace cli {

namespace {
// Keys added, dropped, changed, or two typed the wrong way round: each one slip.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The names a user may type at this level: its long options and its subcommands.
std::vector<std::string> names_of(const CLI::App &scope) {
    std::vector<std::string> names;
    for (const CLI::Option *o : scope.get_options()) {
        for (const std::string &name : o->get_lnames())
            names.push_back("--" + name);
    }
    for (const CLI::App *sub : scope.get_subcommands({}))
        names.push_back(sub->get_name());
    return names;
}

// For words not expected: the first of them (CLI11 lists them last first), what it is taken
// for, and the nearest name.
std::string not_expected(const CLI::App &scope, const std::string &message) {
    const size_t colon = message.find(": ");
    std::istringstream words(colon == std::string::npos ? "" : message.substr(colon + 2));
    std::string first;
    for (std::string word; words >> word;)
        first = word;
    if (first.empty())
        return message;
    const std::string typed = first.substr(0, first.find('='));
    std::string text = typed + (typed[0] == '-' ? ": no such option" : ": not expected");
    if (scope.get_parent())
        text += " of " + scope.get_name();
    const std::string near = nearest(typed, names_of(scope));
    if (!near.empty())
        text += "; did you mean " + near + "?";
    return text;
}
}  // namespace

std::string nearest(const std::string &typed, const std::vector<std::string> &names) {
    const std::string bare = typed.substr(typed.find_first_not_of('-') == std::string::npos
                                              ? typed.size()
                                              : typed.find_first_not_of('-'));
    if (bare.empty())
        return "";
    std::string best, only_prefix;
    size_t best_distance = SIZE_MAX, prefixes = 0;
    for (const std::string &name : names) {
        const std::string name_bare = name.substr(name.find_first_not_of('-'));
        const size_t d = edit_distance(bare, name_bare);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
        if (name_bare.compare(0, bare.size(), bare) == 0) {
            ++prefixes;
            only_prefix = name;
        }
    }
    // A slip of a key or two, more in a long name; or the start of only one name.
    if (best_distance <= std::max<size_t>(1, bare.size() / 4) && best_distance < bare.size())
        return best;
    return prefixes == 1 ? only_prefix : "";
}

int parse_failure(const CLI::App &app, const CLI::App &scope, const CLI::ParseError &e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        app.exit(e);  // --help: the help of the command it follows, as CLI11 lays it out
        return boatsim::exit_status::kOk;
    }
    std::string help = "boatsim --help";
    if (scope.get_parent())
        help = "boatsim " + scope.get_name() + " --help";
    const std::string text =
        dynamic_cast<const CLI::ExtrasError *>(&e) ? not_expected(scope, e.what()) : e.what();
    std::fprintf(stderr, "boatsim: %s\nboatsim: see %s\n", text.c_str(), help.c_str());
    return boatsim::exit_status::kBadInput;
}

}  // namespace cli
