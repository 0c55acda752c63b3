#include "simulation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "board/board.h"
#include "board/serial_peer.h"
#include "firmware_runner.h"
#include "observers.h"
#include "plot.h"
#include "pty_link.h"
#include "stop_signal.h"
#include "terminal_line.h"

namespace boatsim {

namespace {
using Clock = std::chrono::steady_clock;
using vchip::Time;

// How often the run looks up from the simulation: progress, Ctrl-C. Where simulated time passes
// slowly (a vane spinning at the encoder's limit, a long VCD) the look comes sooner, down to every
// microsecond, so that a signal is heard within tens of wall-clock milliseconds however dense the
// events; the looks change no model.
constexpr Time kHousekeeping = 10 * vchip::kMs;
constexpr Time kHousekeepingFinest = vchip::kUs;
constexpr std::chrono::milliseconds kLookAtMost{20}, kLookAtLeast{5};
// Steps of the wall-clock pacing: short enough for typed bytes to go out promptly.
constexpr Time kPaceStep = 2 * vchip::kMs;
// How often the progress line is rewritten: often enough to see it move, seldom enough to cost
// nothing.
constexpr std::chrono::milliseconds kProgressEvery{250};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Progress on long runs, and a clean stop on Ctrl-C: a look up from the simulation now and then,
// which changes no model.
class Housekeeping {
  public:
    Housekeeping(vchip::Chip &chip, FirmwareRunner &firmware, Time until, FILE *progress,
                 Clock::time_point wall_start)
        : chip_(chip),
          firmware_(firmware),
          until_(until),
          progress_(progress),
          wall_start_(wall_start),
          last_report_(wall_start),
          last_look_(wall_start) {
        event_.schedule_at(look_every_);
    }

  private:
    void look() {
        if (stop_signal()) {
            firmware_.request_stop();
            return;
        }
        if (progress_ && chip_.now() < until_)
            report();
        const Clock::time_point looked = Clock::now();
        if (looked - last_look_ > kLookAtMost)
            look_every_ = std::max(kHousekeepingFinest, look_every_ / 2);
        else if (looked - last_look_ < kLookAtLeast && look_every_ < kHousekeeping)
            look_every_ = std::min(kHousekeeping, look_every_ * 2);
        last_look_ = looked;
        event_.schedule_in(look_every_);
    }
    void report() {
        const Clock::time_point now = Clock::now();
        if (now - last_report_ < kProgressEvery)
            return;
        const double wall = seconds_since(wall_start_);
        char text[160];
        std::snprintf(text, sizeof text, "boatsim: %.1f s of %.1f s simulated, %.0fx real time",
                      vchip::to_seconds(chip_.now()), vchip::to_seconds(until_),
                      wall > 0 ? vchip::to_seconds(chip_.now()) / wall : 0.0);
        terminal::show_progress(progress_, text);
        last_report_ = now;
    }

    vchip::Chip &chip_;
    FirmwareRunner &firmware_;
    const Time until_;
    FILE *const progress_;  // null: no progress shown
    const Clock::time_point wall_start_;
    Clock::time_point last_report_;
    Time look_every_ = kHousekeepingFinest;  // from there up, as fast as the run turns out
    Clock::time_point last_look_;
    vchip::Event event_{chip_.scheduler, [this] { look(); }};
};

// Wall-clock pace for the terminal, and the bytes typed on it.
class WallClockPace {
  public:
    WallClockPace(board::Board &board, FirmwareRunner &firmware, PtyLink &pty,
                  Clock::time_point wall_start)
        : board_(board), firmware_(firmware), typing_(board.peer(), pty), wall_start_(wall_start) {
        event_.schedule_at(0);
    }

  private:
    void step() {
        const Clock::time_point target =
            wall_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              vchip::to_seconds(board_.chip().now())));
        for (;;) {
            if (stop_signal()) {
                firmware_.request_stop();
                return;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(target - Clock::now());
            typing_.take(static_cast<int>(std::max<int64_t>(0, left.count())));
            if (Clock::now() >= target)
                break;
        }
        event_.schedule_in(kPaceStep);
    }

    board::Board &board_;
    FirmwareRunner &firmware_;
    PtyTyping typing_;
    const Clock::time_point wall_start_;
    vchip::Event event_{board_.chip().scheduler, [this] { step(); }};
};

// What the chip noticed, into the summary: faults always, rules for our own firmware or when asked.
void report_findings(const vchip::Chip &chip, bool all_rules, Summary &summary) {
    using vchip::FindingClass;
    summary.faults = chip.findings.report(FindingClass::Fault);
    if (all_rules) {
        summary.rules = chip.findings.report(FindingClass::Rule);
    } else {
        summary.rules_not_shown = chip.findings.count(FindingClass::Rule);
    }
}

// The plot drawn from the samples, and every output put in place.
void complete_outputs(Outputs &outputs, const std::string &scenario_name) {
    if (outputs.plot) {
        OutputFile &data = outputs.plot_data ? *outputs.plot_data : *outputs.trace;
        data.stream().flush();
        render_plot(data.temporary_path(), outputs.plot->temporary_path(),
                    "boatsim: " + scenario_name);
    }
    for (OutputFile *file :
         {outputs.trace.get(), outputs.vcd.get(), outputs.serial_log.get(), outputs.plot.get()}) {
        if (file)
            file->commit();
    }
}
}  // namespace

Outputs::Outputs(const Settings &s) {
    auto open = [](const std::string &path, const char *option) {
        return path.empty() ? nullptr : std::make_unique<OutputFile>(path, option);
    };
    trace = open(s.trace_path, "--trace");
    vcd = open(s.vcd_path, "--vcd");
    serial_log = open(s.serial_log_path, "--serial-log");
    plot = open(s.plot_path, "--plot");
    // gnuplot reads the samples back from a file of ours: not from a device or a pipe.
    if (plot && (!trace || trace->in_place()))
        plot_data = std::make_unique<OutputFile>(OutputFile::scratch("plot-data.csv"), "--plot");
}

Summary simulate(const Settings &settings, Outputs &outputs) {
    Summary summary;
    board::Board board(settings.scenario, settings.seed);
    vchip::Chip &chip = board.chip();
    const std::unique_ptr<FirmwareRunner> runner = make_runner(board, settings.image_path);
    FirmwareRunner &firmware = *runner;
    if (settings.prepare)
        settings.prepare(firmware);
    summary.firmware = firmware.name();
    const Time until = board::time_at_or_after(settings.scenario.duration_s);
    FILE *messages = settings.messages;

    std::optional<PtyLink> pty;
    if (settings.pty) {
        pty.emplace();
        if (messages)
            std::fprintf(messages, "boatsim: serial link on %s\n", pty->path().c_str());
    }

    // Each output subscribes to what it needs of the board and writes as the run goes.
    std::optional<StdoutEcho> echo;
    if (settings.echo_stdout)
        echo.emplace(board.peer());
    std::optional<PtyEcho> pty_echo;
    if (pty)
        pty_echo.emplace(board.peer(), *pty);
    const Time sample_period =
        std::max<Time>(1, static_cast<Time>(std::llround(settings.sample_ms * 1e9)));
    std::optional<TraceSampler> trace, plot_samples;
    if (outputs.trace)
        trace.emplace(board, firmware, outputs.trace->stream(), sample_period);
    if (outputs.plot_data)
        plot_samples.emplace(board, firmware, outputs.plot_data->stream(), sample_period);
    std::optional<PinWaveforms> vcd;
    if (outputs.vcd)
        vcd.emplace(chip, outputs.vcd->stream());
    LinkLog link(board, outputs.serial_log ? &outputs.serial_log->stream() : nullptr);
    if (messages) {
        for (const std::string &warning : firmware.load_warnings())
            std::fprintf(messages, "boatsim: warning: %s\n", warning.c_str());
    }
    const std::string unobserved = firmware.unobserved();
    if ((trace || plot_samples) && messages && !unobserved.empty()) {
        std::fprintf(messages,
                     "boatsim: the image has no symbol for %s: their trace columns stay empty\n",
                     unobserved.c_str());
    }

    // Progress on long runs, and a clean stop on Ctrl-C.
    const StopOnSignal stop_on_signal;
    const Clock::time_point wall_start = Clock::now();
    const Housekeeping housekeeping(chip, firmware, until, settings.progress ? messages : nullptr,
                                    wall_start);
    std::optional<WallClockPace> pace;
    if (pty)
        pace.emplace(board, firmware, *pty, wall_start);

    std::shared_ptr<void> attached;
    if (settings.attach)
        attached = settings.attach(board, firmware);

    firmware.run(until);  // ends early on a stop request
    attached.reset();
    summary.stopped_by = stop_signal();
    summary.wall_s = seconds_since(wall_start);
    summary.simulated_s = vchip::to_seconds(chip.now());
    if (board.world())
        summary.capsizes = board.world()->capsizes();
    if (settings.finish)
        settings.finish(firmware, summary);
    std::fflush(stdout);

    link.finish();
    summary.bytes_sent = link.boat_to_peer();
    summary.bytes_received = link.peer_to_boat();
    if (vcd)
        vcd->finish();
    report_findings(chip, settings.rules || firmware.own_firmware(), summary);
    complete_outputs(outputs, settings.scenario_name);
    return summary;
}

}  // namespace boatsim
