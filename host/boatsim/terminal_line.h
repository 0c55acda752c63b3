// The one line of progress on a terminal, rewritten in place, and kept apart from every other
// line that reaches the same terminal: the boat's bytes on stdout, the notices, the summary.
// Where stderr is a file or a pipe, none of this writes a control character.
#ifndef BOATSIM_TERMINAL_LINE_H
#define BOATSIM_TERMINAL_LINE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace boatsim::terminal {

// Whether `out` is a terminal.
bool is_terminal(FILE *out);

// `text` as the progress line on `out` (a terminal), in place of the last one. Left out while the
// boat's bytes on the same terminal stand in the middle of a line.
void show_progress(FILE *out, const std::string &text);

namespace detail {
extern bool progress_in_way;  // a progress line stands on stdout's terminal
extern bool stdout_mid_line;  // the boat's last byte on stdout ended no line
void make_way();
}  // namespace detail

// Before the boat's bytes go to stdout: a progress line on the same terminal makes way. In line,
// as it comes with every byte.
inline void before_stdout() {
    if (detail::progress_in_way)
        detail::make_way();
}
// The boat's byte just put on stdout.
inline void wrote_stdout(uint8_t byte) {
    detail::stdout_mid_line = byte != '\n';
}

// Before a message on `out` (the summary, an error): it starts a line of its own. A progress line
// is wiped, a half-written line of the boat's is ended, and after a stop by Ctrl-C the terminal's
// "^C" is wiped.
void fresh_line(FILE *out, bool stopped = false);

}  // namespace boatsim::terminal

#endif
