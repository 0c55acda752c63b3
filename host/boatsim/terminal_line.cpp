#include "terminal_line.h"

#include <sys/stat.h>
#include <unistd.h>

namespace boatsim::terminal {

namespace detail {
bool progress_in_way = false;
bool stdout_mid_line = false;
}  // namespace detail

namespace {
using detail::progress_in_way;
using detail::stdout_mid_line;
FILE *progress_on = nullptr;               // where a progress line stands now, if anywhere
constexpr const char *kWipe = "\r\033[K";  // back to the line's start, and clear it

int stdout_terminal = -1;  // stdout is a terminal: -1 not known yet

bool stdout_is_terminal() {
    if (stdout_terminal < 0)
        stdout_terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return stdout_terminal == 1;
}

// Whether `out` and stdout are one terminal (a file descriptor of each on the same device).
bool shares_stdout(FILE *out) {
    struct stat a {
    }, b{};
    return stdout_is_terminal() && fstat(fileno(out), &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 &&
           a.st_rdev == b.st_rdev;
}
}  // namespace

bool is_terminal(FILE *out) {
    return out && isatty(fileno(out));
}

void show_progress(FILE *out, const std::string &text) {
    if (stdout_mid_line && shares_stdout(out))
        return;
    std::fprintf(out, "\r%s\033[K", text.c_str());
    std::fflush(out);
    progress_on = out;
    progress_in_way = shares_stdout(out);
}

void detail::make_way() {
    std::fputs(kWipe, progress_on);
    std::fflush(progress_on);
    progress_on = nullptr;
    progress_in_way = false;
}

void fresh_line(FILE *out, bool stopped) {
    std::fflush(stdout);  // the boat's bytes before the message
    if (!is_terminal(out))
        return;
    if (progress_on == out) {
        std::fputs(kWipe, out);
        progress_on = nullptr;
        progress_in_way = false;
    } else if (stdout_mid_line && shares_stdout(out)) {
        std::fputc('\n', out);
        stdout_mid_line = false;
    } else if (stopped) {
        std::fputs(kWipe, out);
    }
    std::fflush(out);
}

}  // namespace boatsim::terminal
