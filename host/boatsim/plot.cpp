#include "plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "output_file.h"

extern char **environ;

namespace boatsim {

namespace {
// A gnuplot string literal: single quotes, a quote doubled.
std::string quoted(const std::string &s) {
    // For example, it's becomes 'it''s'. Left single, a quote in a path or title would end the
    // literal early and gnuplot would read the rest as script.
    std::string q = "'";
    for (char c : s) {
        q += c;
        if (c == '\'')
            q += '\'';
    }
    return q + "'";
}

std::string script(const std::string &csv, const std::string &svg, const std::string &title) {
    const std::string data = quoted(csv) + " skip 1";
    std::ostringstream s;
    // Columns of the trace: 1 t_s, 4 wind_deg, 5 sail_deg, 6 moy, 7 servo_pulse_ms, 9 heel_deg,
    // 10 accel_z, 11 motor_dir, 12 motor_duty_pct. Each key sits under its panel, in one row: to
    // the right it took the room of the right axis' ticks and label and covered them. A panel of
    // one line says what it is in its title, and has no key.
    s << "set terminal svg size 1000,1000 dynamic enhanced font 'sans,11' background rgb 'white'\n"
      << "set output " << quoted(svg) << "\n"
      << "set datafile separator ','\n"
      << "stats " << data << " using 10 nooutput\n"
      << "zmax = (STATS_max > 4112 ? STATS_max : 4112) * 1.15\n"
      << "zmin = (STATS_min < 0 ? STATS_min * 1.15 : 0)\n"
      << "set multiplot layout 4,1 title " << quoted(title) << "\n"
      << "set grid\nset key outside below center horizontal\nset lmargin 10\nset rmargin 9\n"
      << "set format x ''\n"
      << "set ylabel 'degrees'\nset yrange [0:190]\nset ytics 30\n"
      << "set y2label 'ms'\nset y2range [0:2.5]\nset y2tics 0.5\n"
      << "set title 'Wind and sail; the servo pulse shows the sail let go'\n"
      << "plot " << data << " using 1:4 with lines lw 2 title 'wind (angleVentVar)', \\\n"
      << "     " << data << " using 1:5 with lines lw 2 title 'sail (angleVoileVar)', \\\n"
      << "     " << data
      << " using 1:7 axes x1y2 with lines lc rgb '#b0b0b0' title 'servo pulse (ms, right)'\n"
      << "unset y2label\nunset y2tics\n"
      << "set ylabel 'degrees'\nset yrange [*:*]\nset ytics autofreq\n"
      << "set title 'Heel'\n"
      << "plot " << data << " using 1:9 with lines lw 2 lc rgb '#7a3d00' notitle\n"
      << "set ylabel 'counts'\nset yrange [zmin:zmax]\n"
      << "set title 'Accelerometer Z (the average starts at 0xFFFF, off the scale)'\n"
      << "plot " << data << " using 1:10 with lines lc rgb '#9a9a9a' title 'Z reading', \\\n"
      << "     " << data
      << " using 1:6 with lines lw 2 lc rgb '#0060c0' title 'average (moy)', \\\n"
      << "     4112 with lines dt 2 lc rgb '#c00000' title 'release below'\n"
      << "set format x '%g'\nset xlabel 'time (s)'\n"
      << "set ylabel 'percent'\nset yrange [-110:110]\nset ytics 50\n"
      << "set title 'Turntable motor: duty, signed by the direction line'\n"
      << "plot " << data
      << " using 1:($11 > 0 ? $12 : -$12) with lines lw 2 lc rgb '#008040' notitle\n"
      << "unset multiplot\n";
    return s.str();
}
}  // namespace

bool gnuplot_available() {
    const char *path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry, as in the middle of "/bin::/usr/bin", means the current directory.
        if (dir.empty())
            dir = ".";
        if (access((dir + "/gnuplot").c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

void render_plot(const std::string &trace_csv, const std::string &svg_path,
                 const std::string &title) {
    // The script and gnuplot's messages are ours, not beside the plot: it may be a device.
    const std::string script_path = OutputFile::scratch("plot.gp");
    {
        // The stream lives in its own block so that it is flushed and closed before gnuplot opens
        // the script.
        std::ofstream out(script_path);
        out << script(trace_csv, svg_path, title);
        if (!out)
            throw OutputError(script_path + ": cannot be written");
    }
    // gnuplot's own output stays off stdout, which carries only the link's bytes; its messages
    // are shown only when it fails.
    const std::string messages_path = OutputFile::scratch("plot.gplog");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, messages_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above: descriptor 2 copies what 1 refers to at that moment, so the
    // other order would leave errors on the caller's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char *argv[] = {"gnuplot", script_path.c_str(), nullptr};
    pid_t pid;
    int status = -1;
    // Returns an error number instead of setting errno. When it is not 0 there is no child to wait
    // for, and pid and status are not used.
    const int spawned =
        posix_spawnp(&pid, "gnuplot", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0)
        waitpid(pid, &status, 0);
    // Read only after the child has ended, so the messages are complete. A log that was never
    // created reads as an empty string.
    std::ifstream log(messages_path);
    const std::string messages((std::istreambuf_iterator<char>(log)),
                               std::istreambuf_iterator<char>());
    // Both scratch files go before the outcome is judged, so the throw below does not leave them
    // behind.
    std::remove(script_path.c_str());
    std::remove(messages_path.c_str());
    // A child killed by a signal has no exit status, hence WIFEXITED before WEXITSTATUS.
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw OutputError(svg_path + ": gnuplot could not draw the plot" +
                          (messages.empty() ? "" : ":\n" + messages));
    }
}

}  // namespace boatsim
