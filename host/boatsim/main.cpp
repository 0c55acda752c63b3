// boatsim: the boat's firmware, built for the host, sailing on the virtual board.
// stdout carries the bytes the boat sends on its serial link and nothing else; everything else
// goes to stderr.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board/scenario.h"
#include "campaign/campaign.h"
#include "output_file.h"
#include "plot.h"
#include "firmware_runner.h"
#include "firmware_stats.h"
#include "iss/gdb_server.h"
#include "image_firmware.h"
#include "simulation.h"
#include "serve.h"

namespace {

constexpr int kBadInput = 2;

// A number from at_least to at_most, said plainly (CLI11's own range check prints the largest
// double).
CLI::Validator number_in(double at_least, double at_most, const std::string &expected,
                         const std::string &name) {
    // The lambda copies the bounds and the strings, since the validator runs long after this
    // function's parameters are gone. To CLI11 an empty result means accepted; other text is the
    // error it prints.
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            try {
                size_t used = 0;
                // stod reads as far as it can, so comparing `used` with the whole length refuses
                // "5s", which would otherwise pass as 5. A NaN fails the comparisons, and text
                // that is no number, or one too large for a double, throws and falls through to
                // the message.
                const double v = std::stod(text, &used);
                if (used == text.size() && v >= at_least && v <= at_most)
                    return "";
            } catch (const std::exception &) {
            }
            return "expected " + expected + ", got \"" + text + "\"";
        },
        name);
}

// The same bound on a run's length as a scenario's duration_s.
const CLI::Validator kDuration =
    number_in(std::nextafter(0.0, 1.0), board::kMaxSeconds,
              "a duration in seconds above 0 and at most 1e6", "SECONDS");
// Below a microsecond the trace would be mostly rows of one unchanged state, and its size
// without bound.
constexpr double kFinestSampleMs = 0.001;
const CLI::Validator kSampleMs =
    number_in(kFinestSampleMs, board::kMaxSeconds * 1e3, "milliseconds from 0.001 to 1e9", "MS");

// The text is checked first because stoull alone would take "-1" and wrap it to 2^64 - 1, and
// would stop without complaint at the x of "12x". With only digits left, overflow is the one
// failure, and it throws.
const CLI::Validator kWholeNumber(
    [](std::string &text) -> std::string {
        try {
            if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
                std::stoull(text);  // throws past 2^64 - 1
                return "";
            }
        } catch (const std::exception &) {
        }
        return "expected a whole number from 0 to 2^64 - 1, got \"" + text + "\"";
    },
    "N");
constexpr int kFailed = 1;
constexpr int kFirmwareFault = 3;  // the firmware faulted or entered a handler that never returns

void print_summary(const boatsim::Summary &s, FILE *out) {
    // A wall time of zero gives a factor of 0 instead of a division by zero. For example, 60 s
    // simulated in 0.5 s prints as 120x.
    const double factor = s.wall_s > 0 ? s.simulated_s / s.wall_s : 0.0;
    std::fprintf(out,
                 "boatsim: %s%.3f s simulated in %.3f s wall time, %.0fx real time "
                 "(firmware: %s; %llu bytes sent, %llu received)\n",
                 s.stopped_by ? "stopped early: " : "", s.simulated_s, s.wall_s, factor,
                 s.firmware.c_str(), static_cast<unsigned long long>(s.bytes_sent),
                 static_cast<unsigned long long>(s.bytes_received));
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

// Each run in a process of its own, as the firmware starts from reset once per process. The
// results go to stderr: stdout carries the link's bytes only.
int bench(boatsim::Settings settings, int runs) {
    // `settings` is this function's own copy, so silencing it leaves the caller's alone. Echo,
    // messages and progress would otherwise mix with the results and add their cost to the
    // measured time.
    settings.echo_stdout = false;
    settings.messages = nullptr;
    settings.progress = false;
    std::vector<double> factors;
    std::string firmware;
    for (int k = 0; k < runs; ++k) {
        std::fflush(nullptr);  // or the child would print the parent's buffered lines again
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("bench: no pipe");
        const pid_t child = fork();
        if (child < 0)
            throw std::runtime_error("bench: cannot fork");
        if (child == 0) {
            close(fds[0]);
            int status = 0;
            try {
                boatsim::Outputs none(settings);
                const boatsim::Summary s = boatsim::simulate(settings, none);
                const double result[2] = {s.simulated_s, s.wall_s};
                status = write(fds[1], result, sizeof result) == sizeof result ? 0 : 1;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "boatsim: %s\n", e.what());
                status = 1;
            }
            // _exit, not return or exit: the child must not go on into the parent's loop, nor run
            // exit handlers and flush stdio buffers it inherited.
            _exit(status);
        }
        // The parent drops its own write end before reading. If it kept it, a child that died
        // without writing would leave read() waiting for ever, as the pipe would never reach end
        // of file.
        close(fds[1]);
        double result[2] = {0, 0};
        const bool got = read(fds[0], result, sizeof result) == sizeof result;
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // A result counts only if it came whole and the child exited normally with 0; a child
        // killed by a signal fails WIFEXITED. A single failed run ends the whole bench.
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("bench: run " + std::to_string(k + 1) + " failed");
        }
        factors.push_back(result[0] / result[1]);
        std::fprintf(stderr, "run %d: %.3f s simulated in %.4f s wall time, %.0fx real time\n",
                     k + 1, result[0], result[1], factors.back());
    }
    // Sorting puts the best factor last and the median at size / 2: index 2 of 5 runs, and for 4
    // runs also index 2, the upper of the middle two. The command line guarantees at least one
    // run, so back() exists.
    std::sort(factors.begin(), factors.end());
    std::fprintf(stderr,
                 "real-time factor (%s, tracing off): median %.0fx, best %.0fx over %d runs\n",
                 settings.scenario_name.c_str(), factors[factors.size() / 2], factors.back(), runs);
    return 0;
}

// K/M, whole numbers with 1 <= K <= M.
bool parse_shard(const std::string &text, uint64_t &k, uint64_t &m) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string a = text.substr(0, slash), b = text.substr(slash + 1);
    for (const std::string *part : {&a, &b}) {
        // Eighteen digits at most keep the value below 10^18, well inside 64 bits, so the stoull
        // calls below cannot throw. An empty part, as in "/4", is refused here too, and so is
        // "1/2/3", whose second part is "2/3".
        if (part->empty() || part->size() > 18 ||
            part->find_first_not_of("0123456789") != std::string::npos)
            return false;
    }
    k = std::stoull(a);
    m = std::stoull(b);
    // 1 <= k <= m also rules out m = 0, which matters because a shard's runs are chosen with i %
    // M. For "3/2" the result is false although k and m have already been written, so a caller
    // must not use them then.
    return k >= 1 && k <= m;
}

// Takes the options by value because the shard's two numbers are filled in here from its text. A
// merge makes no runs, so it goes ahead without the shard being parsed. The value returned becomes
// the program's exit status.
int run_campaign_command(campaign::CampaignOptions options,
                         const std::vector<std::string> &merge_dirs, const std::string &shard) {
    try {
        if (options.out_dir.empty()) {
            std::fprintf(stderr, "boatsim: --out: an empty path names no directory\n");
            return kBadInput;
        }
        if (!merge_dirs.empty())
            return campaign::merge_campaigns(merge_dirs, options.out_dir, stderr);
        if (!parse_shard(shard, options.shard, options.shards)) {
            std::fprintf(stderr,
                         "boatsim: --shard: expected K/M, whole numbers with 1 <= K <= M, got "
                         "\"%s\"\n",
                         shard.c_str());
            return kBadInput;
        }
        return campaign::run_campaign(options, stderr);
    } catch (const campaign::CampaignError &e) {
        // A CampaignError brings its own exit status, which has to reach the shell; another
        // exception becomes kFailed in the handler below.
        std::fprintf(stderr, "boatsim: %s\n", e.what());
        return e.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boatsim: campaign: %s\n", e.what());
        return kFailed;
    }
}

}  // namespace

// Works in stages: declare the options, parse them, hand over to the campaign if that subcommand
// was named, otherwise fill `settings`, refuse clashing outputs, open the outputs and simulate.
// Returns 0 for a completed run, one of the constants above on failure, and 128 plus stopped_by
// for a run stopped early, the shell's convention for signals: SIGINT, 2, gives 130.
int main(int argc, char **argv) {
    CLI::App app{
        "Runs the boat's firmware on a virtual board: the wind vane, sail servo, turntable "
        "motor, accelerometer, battery and the remote peer on the serial link. stdout carries "
        "the bytes the boat sends; everything else goes to stderr.",
        "boatsim"};
    // CLI11 keeps references to these variables and writes them during parse(), so they must live
    // as long as `app`, and their initial values are the defaults. An empty string or a 0 does not
    // tell whether an option was given; the Option pointers kept below answer that with count().
    std::string scenario_path, trace_path, vcd_path, serial_log_path, plot_path, image_path;
    double duration_s = 0, sample_ms = 10.0;
    uint64_t seed = 1;
    bool pty = false, quiet = false, run_bench = false;
    int bench_runs = 5, gdb_port = 0;

    app.add_option("--scenario", scenario_path, "JSON scenario (default: the built-in demo)");
    auto *duration = app.add_option("--duration", duration_s,
                                    "Simulated seconds, in place of "
                                    "the scenario's own, at most 1e6")
                         ->check(kDuration);
    app.add_option(
           "--seed", seed,
           "Seed of the accelerometer's noise and of the image's SRAM and registers at reset")
        ->check(kWholeNumber)
        ->capture_default_str();
    auto *trace = app.add_option("--trace", trace_path, "Write a CSV trace of the run");
    app.add_option("--sample-ms", sample_ms, "Milliseconds between trace samples")
        ->check(kSampleMs)
        ->capture_default_str();
    auto *vcd = app.add_option("--vcd", vcd_path, "Write the pins' waveforms (VCD)");
    auto *serial_log =
        app.add_option("--serial-log", serial_log_path, "Write every byte on the link, timed");
    auto *plot = app.add_option("--plot", plot_path, "Draw the run into an SVG (needs gnuplot)");
    auto *pty_flag =
        app.add_flag("--pty", pty, "Put the serial link on a pseudo-terminal, at wall-clock pace");
    app.add_flag("--quiet", quiet, "Nothing on stderr but errors");
    auto *image = app.add_option("--image", image_path,
                                 "Run this firmware image (orvanel.elf) on the instruction-set "
                                 "simulator instead of the host build");
    auto *gdb = app.add_option("--gdb", gdb_port,
                               "Stop the image at reset and wait for gdb on 127.0.0.1:PORT")
                    ->check(CLI::Range(1, 65535))
                    ->needs(image);
    auto *bench_flag = app.add_flag("--bench", run_bench,
                                    "Measure the real-time factor, tracing off, over a few runs");
    app.add_option("--bench-runs", bench_runs, "Runs of --bench")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    bool rules = false;
    app.add_flag("--rules", rules,
                 "Report the boat's own rules (each register at its declared width) for any "
                 "image, not only for the boat's firmware");
    bool stats = false;
    app.add_flag("--stats", stats, "Print the image's own figures after the run, with their goals")
        ->needs(image)
        ->excludes(bench_flag);
    // A bench measures with tracing off and makes several runs, so options that record one run or
    // tie it to a terminal or a debugger are refused beside it.
    for (auto *output : {trace, vcd, serial_log, plot, pty_flag, gdb})
        bench_flag->excludes(output);
    std::string serve_where, serve_token, speed_text = "1";
    auto *serve = app.add_option("--serve", serve_where,
                                 "Run the boat live and show it at http://[ADDR:]PORT/ (ADDR "
                                 "127.0.0.1 unless given, PORT 0 for any free one)");
    auto *token = app.add_option("--serve-token", serve_token,
                                 "The token the page's URL must carry; needed for an address "
                                 "other than loopback")
                      ->needs(serve);
    app.add_option("--speed", speed_text, "With --serve: simulated seconds per wall second, or max")
        ->needs(serve)
        ->capture_default_str();
    for (auto *other : {bench_flag, pty_flag, gdb})
        serve->excludes(other);

    campaign::CampaignOptions cam;
    std::vector<std::string> merge_dirs;
    std::string shard_text = "1/1";
    auto *campaign_cmd = app.add_subcommand(
        "campaign",
        "Sail many random scenarios on worker processes, each checked from the pins and the "
        "link; one line per run in DIR/report.jsonl, a summary on stderr");
    // Collected so that --merge can exclude them in one loop below; a new option about making runs
    // belongs in this list as well.
    std::vector<CLI::Option *> run_options;
    run_options.push_back(campaign_cmd->add_option("--runs", cam.runs, "Runs in the campaign")
                              ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 62))
                              ->capture_default_str());
    run_options.push_back(campaign_cmd->add_option("--seed", cam.seed, "The campaign's seed")
                              ->check(kWholeNumber)
                              ->capture_default_str());
    run_options.push_back(
        campaign_cmd->add_option("--duration", cam.duration_s, "Simulated seconds of each run")
            ->check(kDuration)
            ->capture_default_str());
    // hardware_concurrency() may return 0 when the number of cores is unknown; max keeps the
    // default at one worker or more.
    cam.jobs = std::max(1u, std::thread::hardware_concurrency());
    run_options.push_back(
        campaign_cmd->add_option("--jobs", cam.jobs, "Worker processes (default: the cores)")
            ->check(CLI::Range(1u, 1024u)));
    run_options.push_back(
        campaign_cmd->add_option("--image", cam.image_path, "Run the campaign on this image"));
    // With 2/3 the test is i % 3 == 1, so the slice holds runs 1, 4, 7 and so on. The default 1/1
    // takes every run, as i % 1 is 0, which equals K - 1.
    run_options.push_back(
        campaign_cmd
            ->add_option("--shard", shard_text,
                         "K/M: only the K-th of M disjoint slices of the runs (runs i with "
                         "i % M == K - 1)")
            ->capture_default_str());
    run_options.push_back(
        campaign_cmd
            ->add_option("--agree", cam.agree_percent,
                         "Per cent of the runs also made on the host build, the two links "
                         "compared (needs --image)")
            ->check(number_in(0, 100, "a percentage from 0 to 100", "P")));
    run_options.push_back(
        campaign_cmd
            ->add_option("--run-timeout", cam.run_timeout_s,
                         "Wall seconds one run may take before it counts as hung (default: 30 "
                         "plus a tenth of --duration)")
            ->check(number_in(0.001, 1e9, "seconds from 0.001 to 1e9", "S")));
    run_options.push_back(campaign_cmd
                              ->add_option("--shrink-attempts", cam.shrink_attempts,
                                           "Runs a failure's shrinking may try (0: none)")
                              ->check(CLI::Range(0, 1000000))
                              ->capture_default_str());
    auto *merge = campaign_cmd
                      ->add_option("--merge", merge_dirs,
                                   "Join the reports of these campaign directories into --out")
                      ->expected(1, -1);
    for (auto *o : run_options)
        merge->excludes(o);
    campaign_cmd->add_option("--out", cam.out_dir, "Directory of the report and the failures")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A request for help also arrives as a ParseError, with code 0, and is a success. CLI11's
        // other codes are folded into kBadInput.
        const int code = app.exit(e);  // prints help, or the error with a pointer to --help
        return code == 0 ? 0 : kBadInput;
    }

    if (campaign_cmd->parsed()) {
        // Both levels have options such as --seed and --image. "boatsim --seed 3 campaign" would
        // set the single run's seed and leave the campaign on its default, so an option given
        // before the subcommand is an error.
        for (const CLI::Option *o : app.get_options()) {
            if (o->count() > 0) {
                std::fprintf(stderr,
                             "boatsim: %s belongs before no subcommand: campaign takes "
                             "its own options (boatsim campaign --help)\n",
                             o->get_name().c_str());
                return kBadInput;
            }
        }
        // An empty path is also what the variable holds when the option is absent, so without
        // count() an explicit empty --image could not be told from none.
        if (campaign_cmd->get_option("--image")->count() > 0 && cam.image_path.empty()) {
            std::fprintf(stderr, "boatsim: --image: an empty path names no image\n");
            return kFailed;
        }
        return run_campaign_command(cam, merge_dirs, shard_text);
    }

    if (image->count() > 0 && image_path.empty()) {
        std::fprintf(stderr, "boatsim: --image: an empty path names no image\n");
        return kFailed;
    }

    boatsim::Settings settings;
    try {
        if (!scenario_path.empty()) {
            settings.scenario = board::load_scenario(scenario_path);
            settings.scenario_name = scenario_path;
        } else if (pty || serve->count() > 0) {
            // The demo's scripted bytes would mix with those typed on the terminal.
            settings.scenario = board::pty_scenario();
            settings.scenario_name = pty ? "pty" : "live";
        } else {
            settings.scenario = board::demo_scenario();
        }
    } catch (const board::ScenarioError &e) {
        std::fprintf(stderr, "boatsim: %s\n", e.what());
        return kBadInput;
    }
    std::optional<boatsim::live::ServeSettings> serve_settings;
    // Checked ahead of opening files, so that a refused address, token or speed leaves nothing
    // behind. token->count() goes along because an empty token and an absent one look the same in
    // serve_token.
    if (serve->count() > 0) {
        try {
            serve_settings = boatsim::live::check_serve(serve_where, serve_token,
                                                        token->count() > 0, speed_text);
        } catch (const std::invalid_argument &e) {
            std::fprintf(stderr, "boatsim: %s\n", e.what());
            return kBadInput;
        }
        // A live boat sails until stopped; the scenario's inputs play out, then hold.
        settings.scenario.duration_s = board::kMaxSeconds;
    }
    // Applied last, so an explicit --duration beats both the scenario's length and the live
    // view's: --serve with --duration 60 gives 60 simulated seconds, not 1e6.
    if (duration->count() > 0)
        settings.scenario.duration_s = duration_s;
    settings.seed = seed;
    settings.sample_ms = sample_ms;
    settings.trace_path = trace_path;
    settings.vcd_path = vcd_path;
    settings.serial_log_path = serial_log_path;
    settings.plot_path = plot_path;
    settings.pty = pty;
    settings.image_path = image_path;
    settings.rules = rules;
    settings.messages = quiet ? nullptr : stderr;
    settings.progress = !quiet && isatty(STDERR_FILENO);
    if (gdb->count() > 0) {
        // The server listens before the run starts, so that a port in use is an error at once.
        settings.prepare = [port = static_cast<uint16_t>(gdb_port), &image_path,
                            messages = settings.messages](boatsim::FirmwareRunner &firmware) {
            auto &core = dynamic_cast<boatsim::ImageFirmware &>(firmware);
            // Shared, because the server has to outlive this hook: the driver set below holds on
            // to it. The callback gives the server a way to ask whether a stop signal has come.
            auto server = std::make_shared<iss::GdbServer>(
                port, stderr, [] { return boatsim::stop_signal() != 0; });
            if (messages) {
                std::fprintf(messages,
                             "boatsim: waiting for gdb on 127.0.0.1:%u (gdb-multiarch %s -ex "
                             "'target remote :%u')\n",
                             static_cast<unsigned>(port), image_path.c_str(),
                             static_cast<unsigned>(port));
                std::fflush(messages);
            }
            core.set_driver(
                [server](iss::CortexM3 &c, vchip::Time until) { return server->serve(c, until); });
        };
    }

    // After the debugger's set-up, which the figures' hooks are chained to.
    if (stats)
        boatsim::collect_stats(settings, stderr);

    // Two outputs would overwrite each other in one file; a sink such as /dev/null takes both.
    std::set<std::string> paths;
    for (const std::string *p : {&trace_path, &vcd_path, &serial_log_path, &plot_path}) {
        // stat follows links, so a symbolic link to a character device counts as a device too. For
        // a path that does not exist yet stat fails and `device` is false, which leaves a new file
        // subject to the check.
        struct stat st {};
        const bool device = stat(p->c_str(), &st) == 0 && S_ISCHR(st.st_mode);
        // insert() reports false in .second when the same text was added before: "--trace out
        // --vcd out" fails on the second. Empty paths are options not given and are skipped first.
        if (!p->empty() && !device && !paths.insert(*p).second) {
            std::fprintf(stderr, "boatsim: %s: named for two outputs\n", p->c_str());
            return kBadInput;
        }
    }
    if (!plot_path.empty() && !boatsim::gnuplot_available()) {
        std::fprintf(stderr,
                     "boatsim: --plot needs gnuplot, which is not on PATH "
                     "(on Debian: apt-get install gnuplot-nox); no plot written\n");
        return kFailed;
    }

    try {
        if (run_bench)
            return bench(settings, bench_runs);
        std::unique_ptr<boatsim::Outputs> outputs;
        try {
            // An OutputError at this point means that a path the user named cannot take its
            // output, hence kBadInput. One that escapes later, from simulate(), lands in the
            // general handler and gives kFailed.
            outputs = std::make_unique<boatsim::Outputs>(settings);
        } catch (const boatsim::OutputError &e) {
            std::fprintf(stderr, "boatsim: %s\n", e.what());
            return kBadInput;
        }
        std::optional<boatsim::live::Serve> live;
        if (serve_settings) {
            try {
                // Starting the server before simulate() makes a ServerError show at once and lets
                // the URL be printed before the boat sails. `live` is declared after `outputs`, so
                // it is destroyed first.
                live.emplace(*serve_settings, settings);
            } catch (const boatsim::live::ServerError &e) {
                std::fprintf(stderr, "boatsim: %s\n", e.what());
                return kFailed;
            }
            // Whatever --quiet says: without it nobody finds the page.
            std::fprintf(stderr, "boatsim: live view on %s\n", live->server().url().c_str());
            std::fflush(stderr);
        }
        const boatsim::Summary summary = boatsim::simulate(settings, *outputs);
        if (!quiet)
            print_summary(summary, stderr);
        // A stop signal wins over a reset asked for from the page. restart() gets the original
        // arguments and does not come back when it works, so reaching the message after it means
        // failure.
        if (live && live->reset_requested() && !summary.stopped_by) {
            if (!quiet)
                std::fprintf(stderr, "boatsim: reset from the live view: from power-on again\n");
            live->restart(argc, argv);
            std::fprintf(stderr, "boatsim: cannot start again for the reset\n");
            return kFailed;
        }
        // The outputs are whole, up to where the run stopped; the shell still hears why.
        if (summary.stopped_by)
            return 128 + summary.stopped_by;
    } catch (const boatsim::FirmwareFault &e) {
        // Caught before the general handler so that it keeps its own exit status. stdout is
        // flushed first because the echo flushes only at a newline, and the bytes of an unfinished
        // line should come out ahead of the message.
        std::fflush(stdout);
        std::fprintf(stderr, "boatsim: the firmware stopped: %s\n", e.what());
        return kFirmwareFault;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "boatsim: %s\n", e.what());
        return kFailed;
    }
    return 0;
}
