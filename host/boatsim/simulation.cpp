#include "simulation.h"

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "board/board.h"
#include "board/serial_peer.h"
#include "firmware_runner.h"
#include "plot.h"
#include "pty_link.h"
#include "serial_log.h"
#include "trace_csv.h"
#include "vcd_writer.h"

namespace boatsim {

namespace {
using Clock = std::chrono::steady_clock;
using vchip::Time;

// How often the run looks up from the simulation: progress, Ctrl-C.
constexpr Time kHousekeeping = 10 * vchip::kMs;
// Steps of the wall-clock pacing: short enough for typed bytes to go out promptly.
constexpr Time kPaceStep = 2 * vchip::kMs;

volatile std::sig_atomic_t stop_requested = 0;  // the signal's number
extern "C" void request_stop(int signal) {
    stop_requested = signal;
}

// Ctrl-C and SIGTERM end the run cleanly, with its outputs complete up to that time.
class StopOnSignal {
  public:
    StopOnSignal() {
        stop_requested = 0;
        struct sigaction action {};
        action.sa_handler = request_stop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
    }
    ~StopOnSignal() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }

  private:
    struct sigaction old_int_ {
    }, old_term_{};
};

struct Probe {
    vchip::Gpio &port;
    int pin;
    const char *name;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
}  // namespace

Outputs::Outputs(const Settings &s) {
    auto open = [](const std::string &path) {
        return path.empty() ? nullptr : std::make_unique<OutputFile>(path);
    };
    trace = open(s.trace_path);
    vcd = open(s.vcd_path);
    serial_log = open(s.serial_log_path);
    plot = open(s.plot_path);
    if (plot && !trace)
        plot_data = open(s.plot_path + ".csv");
}

int stop_signal() {
    return stop_requested;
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
    const Time until = static_cast<Time>(std::llround(settings.scenario.duration_s * 1e12));
    FILE *messages = settings.messages;

    std::optional<PtyLink> pty;
    if (settings.pty) {
        pty.emplace();
        if (messages)
            std::fprintf(messages, "boatsim: serial link on %s\n", pty->path().c_str());
    }

    // The boat's bytes, as the peer's receiver makes them out.
    board.peer().on_receive([&](const board::PeerByte &received) {
        const uint8_t byte = received.byte;
        if (settings.echo_stdout) {
            std::fputc(byte, stdout);
            if (byte == '\n')
                std::fflush(stdout);
        }
        if (pty)
            pty->send(byte);
    });

    // The trace, and the plot's samples.
    std::ostream *samples = outputs.trace       ? &outputs.trace->stream()
                            : outputs.plot_data ? &outputs.plot_data->stream()
                                                : nullptr;
    const Time sample_period =
        std::max<Time>(1, static_cast<Time>(std::llround(settings.sample_ms * 1e9)));
    vchip::Event sample(chip.scheduler, [&] {
        *samples << trace_row(board.observe(firmware)) << '\n';
        sample.schedule_in(sample_period);
    });
    if (samples) {
        *samples << kTraceHeader << '\n';
        sample.schedule_at(0);
    }

    // The waveforms.
    std::optional<VcdWriter> vcd;
    if (outputs.vcd) {
        const std::vector<Probe> probes = {
            {chip.gpioa, 0, "PA0"}, {chip.gpioa, 1, "PA1"},   {chip.gpioa, 8, "PA8"},
            {chip.gpiob, 8, "PB8"}, {chip.gpiob, 0, "PB0"},   {chip.gpiob, 5, "PB5"},
            {chip.gpioa, 9, "PA9"}, {chip.gpioa, 10, "PA10"}, {chip.gpioa, 4, "PA4"},
            {chip.gpioa, 5, "PA5"}, {chip.gpioa, 6, "PA6"},   {chip.gpioa, 7, "PA7"}};
        std::vector<VcdWriter::Wire> wires;
        for (const Probe &p : probes)
            wires.push_back({p.name, p.port.level(p.pin)});
        vcd.emplace(outputs.vcd->stream(), "boat", wires);
        for (size_t k = 0; k < probes.size(); ++k) {
            probes[k].port.watch(probes[k].pin,
                                 [&, k](bool level) { vcd->change(k, level, chip.now()); });
        }
        // The timer outputs report their edges only where someone asks for them; the sail
        // servo already asks for PB8's.
        chip.gpiob.track_edges(0);
    }

    // Progress on long runs, and a clean stop on Ctrl-C.
    StopOnSignal stop_on_signal;
    const Clock::time_point wall_start = Clock::now();
    Clock::time_point last_report = wall_start;
    Time next_report_sim = 10 * vchip::kS;
    vchip::Event housekeeping(chip.scheduler, [&] {
        if (stop_requested) {
            firmware.request_stop();
            return;
        }
        if (settings.progress && messages && chip.now() < until) {
            const Clock::time_point now = Clock::now();
            if (chip.now() >= next_report_sim || now - last_report >= std::chrono::seconds(2)) {
                const double wall = seconds_since(wall_start);
                std::fprintf(messages, "boatsim: %.1f s of %.1f s simulated, %.0fx real time\n",
                             vchip::to_seconds(chip.now()), vchip::to_seconds(until),
                             wall > 0 ? vchip::to_seconds(chip.now()) / wall : 0.0);
                last_report = now;
                while (next_report_sim <= chip.now())
                    next_report_sim += 10 * vchip::kS;
            }
        }
        housekeeping.schedule_in(kHousekeeping);
    });
    housekeeping.schedule_at(kHousekeeping);

    // Wall-clock pace for the terminal, and the bytes typed on it.
    vchip::Event pace(chip.scheduler, [&] {
        const Clock::time_point target =
            wall_start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(vchip::to_seconds(chip.now())));
        for (;;) {
            if (stop_requested) {
                firmware.request_stop();
                return;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(target - Clock::now());
            const std::vector<uint8_t> typed =
                pty->receive(static_cast<int>(std::max<int64_t>(0, left.count())));
            if (!typed.empty())
                board.peer().send(typed);
            if (Clock::now() >= target)
                break;
        }
        pace.schedule_in(kPaceStep);
    });
    if (pty)
        pace.schedule_at(0);

    firmware.run(until);  // ends early on a stop request
    summary.stopped_by = stop_requested;
    summary.wall_s = seconds_since(wall_start);
    summary.simulated_s = vchip::to_seconds(chip.now());
    if (settings.finish)
        settings.finish(firmware, summary);
    std::fflush(stdout);

    // Both directions in one list, each byte at the leading edge of its start bit, as a logic
    // analyser shows it; bytes the peer had queued but not yet finished sending are left out.
    struct Logged {
        board::PeerByte b;
        Direction direction;
    };
    std::vector<Logged> link;
    for (const board::PeerByte &b : board.peer().received()) {
        link.push_back({b, Direction::BoatToPeer});
    }
    for (const board::PeerByte &b : board.peer().sent()) {
        if (b.end <= chip.now())
            link.push_back({b, Direction::PeerToBoat});
    }
    std::stable_sort(link.begin(), link.end(),
                     [](const Logged &x, const Logged &y) { return x.b.start < y.b.start; });
    for (const Logged &l : link) {
        (l.direction == Direction::BoatToPeer ? summary.bytes_sent : summary.bytes_received) += 1;
        if (outputs.serial_log) {
            outputs.serial_log->stream()
                << serial_log_line(l.b.start, l.direction, l.b.byte, l.b.framing_error) << '\n';
        }
    }
    if (vcd)
        vcd->finish(chip.now());
    if (!chip.findings.empty())
        summary.findings = chip.findings.report();

    if (outputs.plot) {
        OutputFile &data = outputs.trace ? *outputs.trace : *outputs.plot_data;
        data.stream().flush();
        render_plot(data.temporary_path(), outputs.plot->temporary_path(),
                    "boatsim: " + settings.scenario_name);
    }
    for (OutputFile *file :
         {outputs.trace.get(), outputs.vcd.get(), outputs.serial_log.get(), outputs.plot.get()}) {
        if (file)
            file->commit();
    }
    return summary;
}

}  // namespace boatsim
