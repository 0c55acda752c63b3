/*
 * Turns the parsed options into one run of the firmware and an exit status. The options are bound
 * by reference to one RunOptions, which must stay in place from add_run_options until the run is
 * over. After parsing, the scenario is loaded, then adjusted for a live view and --duration, the
 * debugger and figures hooks are set, the output paths are checked, and control passes to the
 * benchmark or to sail. The steps communicate through the shared Settings, so their order matters.
 * Input that is refused on the way is thrown as Refused and ends in run_command as one message and
 * a status.
 */
#include "run_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>

#include "bench_command.h"
#include "board/scenario.h"
#include "build_id.h"
#include "child_process.h"
#include "exit_status.h"
#include "firmware_runner.h"
#include "firmware_stats.h"
#include "image_firmware.h"
#include "iss/gdb_server.h"
#include "options.h"
#include "plot.h"
#include "serve.h"
#include "terminal_line.h"

namespace cli {

namespace {
using namespace boatsim::exit_status;

// Below a microsecond the trace would be mostly rows of one unchanged state, and its size
// without bound.
constexpr double kFinestSampleMs = 0.001;
// A scenario read from standard input, in errors and in the plot's title.
constexpr const char *kStdinName = "<stdin>";

// Appends to outputs in a fixed order, with --pty fifth: add_run_options picks it out as
// outputs[4], so an output inserted before it must move that index too.
void add_output_options(CLI::App &app, RunOptions &o, std::vector<CLI::Option *> &outputs) {
    boatsim::Settings &s = o.settings;
    outputs.push_back(app.add_option("--trace", s.trace_path, "Write a CSV trace of the run"));
    // Not added to outputs, so --bench does not exclude it. The upper bound is the longest run in
    // milliseconds: 1e6 s times 1e3 is the 1e9 of the message.
    app.add_option("--sample-ms", s.sample_ms, "Milliseconds between trace samples")
        ->check(number_in(kFinestSampleMs, board::kMaxSeconds * 1e3,
                          "milliseconds from 0.001 to 1e9", "MS"))
        ->capture_default_str();
    outputs.push_back(app.add_option("--vcd", s.vcd_path, "Write the pins' waveforms (VCD)"));
    outputs.push_back(
        app.add_option("--serial-log", s.serial_log_path, "Write every byte on the link, timed"));
    outputs.push_back(
        app.add_option("--plot", s.plot_path, "Draw the run into an SVG (needs gnuplot)"));
    outputs.push_back(app.add_flag("--pty", s.pty,
                                   "Put the serial link on a pseudo-terminal, at wall-clock pace"));
}

// The options in excluded must exist already, so this comes after they are added. The other
// options here need --serve, which makes --speed on its own a parse error. CLI11 applies an
// exclusion in both directions, so setting it on o.serve is enough.
void add_serve_options(CLI::App &app, RunOptions &o, std::vector<CLI::Option *> excluded) {
    o.serve = app.add_option("--serve", o.serve_where,
                             "Run the boat live and show it at http://[ADDR:]PORT/ (ADDR "
                             "127.0.0.1 unless given, PORT 0 for any free one)");
    o.token = app.add_option("--serve-token", o.serve_token,
                             "The token the page's URL must carry; needed for an address "
                             "other than loopback")
                  ->needs(o.serve);
    app.add_option("--serve-host", o.serve_hosts,
                   "A name the page may be reached by besides ADDR and localhost (repeatable)")
        ->needs(o.serve);
    app.add_option("--speed", o.speed, "With --serve: simulated seconds per wall second, or max")
        ->needs(o.serve)
        ->capture_default_str();
    app.add_flag("--echo-link", o.echo_link, "With --serve: the boat's bytes on stdout as well")
        ->needs(o.serve);
    for (auto *other : excluded)
        o.serve->excludes(other);
}

void print_summary(const boatsim::Summary &s, FILE *out) {
    // 60 s simulated in 0.5 s shows as 120x; a wall time of 0 shows as 0x instead of dividing by
    // zero.
    const double factor = s.wall_s > 0 ? s.simulated_s / s.wall_s : 0.0;
    std::fprintf(out,
                 "boatsim: %s%.3f s simulated in %.3f s wall time, %.0fx real time "
                 "(firmware: %s; %llu bytes sent, %llu received)\n",
                 s.stopped_by ? "stopped early: " : "", s.simulated_s, s.wall_s, factor,
                 s.firmware.c_str(), static_cast<unsigned long long>(s.bytes_sent),
                 static_cast<unsigned long long>(s.bytes_received));
    // Tests whether there is a count, not its size: a count of 0 is still printed.
    if (s.capsizes) {
        std::fprintf(out, "boatsim: world: %llu capsizes (knocked down, the mast in the water)\n",
                     static_cast<unsigned long long>(*s.capsizes));
    }
    // The text is printed with no newline added, so it has to end its own last line; the rules
    // below are the same.
    if (!s.faults.empty())
        std::fprintf(out, "boatsim: faults (the silicon would not do this):\n%s", s.faults.c_str());
    if (!s.rules.empty()) {
        std::fprintf(out, "boatsim: rules (the boat's firmware holds itself to these):\n%s",
                     s.rules.c_str());
    }
    if (s.rules_not_shown > 0) {
        std::fprintf(out, "boatsim: %llu findings of the boat's own rules not shown (--rules)\n",
                     static_cast<unsigned long long>(s.rules_not_shown));
    }
}

// Input the run cannot be made with, said once and answered with its exit status.
struct Refused {
    // Without the "boatsim: " in front or the newline at the end, which run_command adds.
    std::string message;
    int status;
};

// Picks the scenario: the path given, else the one for a terminal or live run, else the demo. It
// replaces the whole scenario, duration included, so anything that adjusts the scenario must come
// after it. A scenario that cannot be read or parsed is refused as bad input.
void load_scenario(RunOptions &o) {
    boatsim::Settings &s = o.settings;
    try {
        if (!o.scenario_path.empty()) {
            const bool stdin = o.scenario_path == "-";
            s.scenario_name = stdin ? kStdinName : o.scenario_path;
            std::string text = stdin ? board::read_scenario_text(std::cin, kStdinName)
                                     : board::load_scenario_text(o.scenario_path);
            s.scenario = board::parse_scenario(text, s.scenario_name);
            // A reset hands the very text to the next process: a pipe is read once.
            if (o.serve->count() > 0)
                o.scenario_text = std::move(text);
        } else if (s.pty || o.serve->count() > 0) {
            // The demo's scripted bytes would mix with those typed on the terminal.
            s.scenario = board::pty_scenario();
            // --pty and --serve exclude each other, so one flag is enough to choose the name.
            s.scenario_name = s.pty ? "pty" : "live";
        } else {
            s.scenario = board::demo_scenario();
        }
    } catch (const board::ScenarioError &e) {
        throw Refused{e.what(), kBadInput};
    }
}

// Gives nothing without --serve, which sail takes as a run that is not live. The settings are
// changed only after check_serve has accepted the options, so a refusal leaves them as they were.
std::optional<boatsim::live::ServeSettings> serve_settings(RunOptions &o) {
    if (o.serve->count() == 0)
        return std::nullopt;
    try {
        // Whether --serve-token was given is passed beside its text, since an empty token and none
        // at all look alike in the string.
        auto serve = boatsim::live::check_serve(o.serve_where, o.serve_token, o.token->count() > 0,
                                                o.speed, o.serve_hosts);
        // A live boat sails until stopped; the scenario's inputs play out, then hold.
        o.settings.scenario.duration_s = board::kMaxSeconds;
        // The page shows the link; on the terminal it would push the page's address away.
        o.settings.echo_stdout = o.echo_link;
        return serve;
    } catch (const std::invalid_argument &e) {
        throw Refused{e.what(), kBadInput};
    }
}

// The server listens before the run starts, so that a port in use is an error at once.
void wait_for_gdb(RunOptions &o) {
    // The hook outlives this call. The port and messages are copied, so settings.messages must be
    // set before; the image path is held by reference into o. The narrowing of the port loses
    // nothing, as the option's check keeps it from 1 to 65535.
    o.settings.prepare = [port = static_cast<uint16_t>(o.gdb_port), &image = o.settings.image_path,
                          messages = o.settings.messages](boatsim::FirmwareRunner &firmware) {
        // --gdb needs --image, so an ImageFirmware is expected here; with any other runner the
        // reference cast throws std::bad_cast.
        auto &core = dynamic_cast<boatsim::ImageFirmware &>(firmware);
        // Shared with the driver below, which keeps the server alive once this hook has returned.
        // The last argument lets the server ask whether a stop signal has come.
        auto server = std::make_shared<iss::GdbServer>(port, stderr,
                                                       [] { return boatsim::stop_signal() != 0; });
        if (messages) {
            std::fprintf(messages,
                         "boatsim: waiting for gdb on 127.0.0.1:%u (gdb-multiarch %s -ex "
                         "'target remote :%u')\n",
                         static_cast<unsigned>(port), image.c_str(), static_cast<unsigned>(port));
            std::fflush(messages);
        }
        core.set_driver(
            [server](iss::CortexM3 &c, vchip::Time until) { return server->serve(c, until); });
    };
}

// Two outputs would overwrite each other in one file, and an output over an input would replace
// it; a sink such as /dev/null takes several.
void check_output_paths(const RunOptions &o) {
    const boatsim::Settings &s = o.settings;
    std::vector<boatsim::NamedFile> outputs, inputs;
    // The first pair is spelled out so that the element type of the list can be deduced from it;
    // the others then need only braces.
    for (const auto &[option, path] : {std::pair{"--trace", &s.trace_path},
                                       {"--vcd", &s.vcd_path},
                                       {"--serial-log", &s.serial_log_path},
                                       {"--plot", &s.plot_path}}) {
        // An output not asked for has an empty path; left in, two of them would look like the same
        // file.
        if (!path->empty())
            outputs.push_back({option, *path});
    }
    if (!o.scenario_path.empty())
        inputs.push_back({"--scenario", o.scenario_path});
    if (!s.image_path.empty())
        inputs.push_back({"--image", s.image_path});
    try {
        boatsim::check_files_apart(outputs, inputs);
    } catch (const boatsim::OutputError &e) {
        throw Refused{e.what(), kBadInput};
    }
    // Asked before the run, so that a long simulation does not end without its plot.
    if (!s.plot_path.empty() && !boatsim::gnuplot_available()) {
        throw Refused{
            "--plot needs gnuplot, which is not on PATH "
            "(on Debian: apt-get install gnuplot-nox); no plot written",
            kFailed};
    }
}

// One run, live or not, to its end or to a stop.
int sail(RunOptions &o, const std::optional<boatsim::live::ServeSettings> &serve, int argc,
         char **argv) {
    boatsim::Settings &settings = o.settings;
    std::unique_ptr<boatsim::Outputs> outputs;
    try {
        // Made before the server and the run, so that an output that cannot be opened is refused
        // before anything is simulated.
        outputs = std::make_unique<boatsim::Outputs>(settings);
    } catch (const boatsim::OutputError &e) {
        throw Refused{e.what(), kBadInput};
    }
    // Declared outside the block below because the server must last through simulate and is asked
    // afterwards whether a reset was requested.
    std::optional<boatsim::live::Serve> live;
    if (serve) {
        try {
            live.emplace(*serve, settings);
        } catch (const boatsim::live::ServerError &e) {
            throw Refused{e.what(), kFailed};
        }
        // Whatever --quiet says: without it nobody finds the page. Last of what the start
        // prints, so that it stays in view.
        settings.attach = [attach = settings.attach, url = live->server().url()](
                              board::Board &board, boatsim::FirmwareRunner &firmware) {
            // Calls the hook that settings held before, copied in the capture. Calling
            // settings.attach here instead would call this very lambda again, without end. The
            // view it returns is passed on to the caller, which then owns it.
            std::shared_ptr<void> view = attach(board, firmware);
            std::fprintf(stderr, "boatsim: live view on %s\n", url.c_str());
            std::fflush(stderr);
            return view;
        };
    }
    const boatsim::Summary summary = boatsim::simulate(settings, *outputs);
    boatsim::terminal::fresh_line(stderr, summary.stopped_by == SIGINT);
    if (!o.quiet)
        print_summary(summary, stderr);
    // A stop signal wins over a reset: with both, the run ends with the signal's status and does
    // not start again.
    if (live && live->reset_requested() && !summary.stopped_by) {
        outputs.reset();  // every output in place, the scratch files gone
        std::string kept;
        try {
            // The next run gets the same argv and so the same output paths; this comes before the
            // restart so that it does not write over the run just ended.
            kept = boatsim::live::keep_outputs({settings.trace_path, settings.vcd_path,
                                                settings.serial_log_path, settings.plot_path});
        } catch (const std::runtime_error &e) {
            throw Refused{e.what(), kFailed};
        }
        if (!o.quiet) {
            const std::string so_far = kept.empty() ? "" : "the run so far kept, " + kept + "; ";
            std::fprintf(stderr, "boatsim: reset from the live view: %sfrom power-on again\n",
                         so_far.c_str());
        }
        // Comes back only when the restart failed, hence the throw after it. The scenario's text
        // is passed on because standard input has been used up by now; a null pointer means that
        // no --scenario was given.
        live->restart(argc, argv, o.scenario_path.empty() ? nullptr : &o.scenario_text);
        throw Refused{"cannot start again for the reset", kFailed};
    }
    // The outputs are whole, up to where the run stopped; the shell still hears why.
    return summary.stopped_by ? stopped_by(summary.stopped_by) : kOk;
}

// boatsim --version: this program, and the firmware it runs.
int print_version(const RunOptions &o) {
    std::string image;
    if (o.image->count() > 0) {
        try {
            // Read before anything is printed, so that an unusable image gives an error and no
            // half answer on stdout.
            image = boatsim::image_build_id(o.settings.image_path);
        } catch (const std::runtime_error &e) {
            throw Refused{e.what(), kFailed};
        }
    }
    std::printf("boatsim %s\nfirmware (host build): sources sha256 %s\n", BOATSIM_VERSION,
                boatsim::host_firmware_sources_id());
    if (!image.empty())
        std::printf("firmware (image %s): %s\n", o.settings.image_path.c_str(), image.c_str());
    return kOk;
}

// Carries out the options in an order that each step relies on. Refused is not a std::exception,
// so one thrown by sail passes the handlers at the end and reaches run_command with its own
// status.
int run_checked_options(RunOptions &o, int argc, char **argv) {
    boatsim::Settings &settings = o.settings;
    // Once parsed, an empty path looks the same as no --image to code that reads only the path, so
    // it is caught here, where the option's count still tells them apart.
    if (o.image->count() > 0 && settings.image_path.empty())
        throw Refused{"--image: an empty path names no image", kFailed};
    // Answered before the scenario is loaded, so --version neither waits on standard input nor
    // fails on a bad scenario.
    if (o.version)
        return print_version(o);
    const auto load_started = std::chrono::steady_clock::now();
    load_scenario(o);
    const double load_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - load_started).count();
    const auto serve = serve_settings(o);
    // After serve_settings, which sets the longest duration for a live run: --duration 60 still
    // ends one after 60 simulated seconds, while the scenario's own length does not.
    if (o.duration->count() > 0)
        settings.scenario.duration_s = o.duration_s;
    // Set before wait_for_gdb, which copies it into its hook; a null pointer keeps the notice
    // about waiting for gdb from being printed.
    settings.messages = o.quiet ? nullptr : stderr;
    settings.progress = !o.quiet && boatsim::terminal::is_terminal(stderr);
    if (o.gdb->count() > 0)
        wait_for_gdb(o);
    // After the debugger's set-up, which the figures' hooks are chained to.
    if (o.stats)
        boatsim::collect_stats(settings, stderr);
    check_output_paths(o);
    try {
        // The load time is passed only when a scenario was read; -1 stands for the built-in one.
        if (o.bench)
            return bench(settings, o.bench_runs, o.scenario_path.empty() ? -1 : load_s);
        return sail(o, serve, argc, argv);
    } catch (const boatsim::FirmwareFault &e) {
        // A fault of the firmware has its own exit status, so this handler stands before the
        // general one, which would answer kFailed.
        boatsim::terminal::fresh_line(stderr);
        std::fprintf(stderr, "boatsim: the firmware stopped: %s\n", e.what());
        return kFirmwareFault;
    } catch (const std::exception &e) {
        boatsim::terminal::fresh_line(stderr);
        std::fprintf(stderr, "boatsim: %s\n", e.what());
        return kFailed;
    }
}
}  // namespace

void add_run_options(CLI::App &app, RunOptions &o) {
    boatsim::Settings &s = o.settings;
    app.add_option("--scenario", o.scenario_path,
                   "JSON scenario, - for standard input (default: the built-in demo)");
    // Kept in a field of its own, because load_scenario later replaces the whole scenario and
    // would lose a duration written into it. The option's count, not the value, says whether it
    // was given.
    o.duration = app.add_option("--duration", o.duration_s,
                                "Simulated seconds, in place of "
                                "the scenario's own, at most 1e6")
                     ->check(duration_seconds());
    app.add_option(
           "--seed", s.seed,
           "Seed of the accelerometer's noise and of the image's SRAM and registers at reset")
        ->check(whole_number())
        ->capture_default_str();
    std::vector<CLI::Option *> outputs;  // --trace, --vcd, --serial-log, --plot, --pty
    add_output_options(app, o, outputs);
    app.add_flag("--quiet", o.quiet, "Nothing on stderr but errors");
    o.image = app.add_option("--image", s.image_path,
                             "Run this firmware image (orvanel.elf) on the instruction-set "
                             "simulator instead of the host build");
    o.gdb = app.add_option("--gdb", o.gdb_port,
                           "Stop the image at reset and wait for gdb on 127.0.0.1:PORT")
                ->check(CLI::Range(1, 65535))
                ->needs(o.image);
    auto *bench_flag = app.add_flag("--bench", o.bench,
                                    "Measure the real-time factor, tracing off, over a few runs");
    app.add_option("--bench-runs", o.bench_runs, "Runs of --bench")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    app.add_flag("--rules", s.rules,
                 "Report the boat's own rules (each register at its declared width) for any "
                 "image, not only for the boat's firmware");
    app.add_flag("--stats", o.stats,
                 "Print the image's own figures after the run, with their goals")
        ->needs(o.image)
        ->excludes(bench_flag);
    // Added after the five outputs, so outputs[4] is still --pty, and before the loop, so that
    // --bench excludes --gdb as well.
    outputs.push_back(o.gdb);
    for (auto *output : outputs)
        bench_flag->excludes(output);
    // The four file outputs are not excluded: a live run may write a trace or a plot too.
    add_serve_options(app, o, {bench_flag, outputs[4], o.gdb});
    app.add_flag("--version", o.version,
                 "Print the version and the firmware's build id (with --image: the image's)");
}

// Refused is caught here and its message goes to stderr even with --quiet, which silences
// everything but errors.
int run_command(RunOptions &o, int argc, char **argv) {
    try {
        return run_checked_options(o, argc, argv);
    } catch (const Refused &r) {
        std::fprintf(stderr, "boatsim: %s\n", r.message.c_str());
        return r.status;
    }
}

}  // namespace cli
