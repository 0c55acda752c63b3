// One run of the firmware on the virtual board, with what the user asked to see of it: the link's
// bytes on stdout and on a pseudo-terminal, the trace, the waveforms, the serial log and the plot.
#ifndef BOATSIM_SIMULATION_H
#define BOATSIM_SIMULATION_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "board/scenario.h"
#include "output_file.h"
#include "stop_signal.h"

namespace board {
class Board;
}

namespace boatsim {

class FirmwareRunner;
struct Summary;

struct Settings {
    board::Scenario scenario;
    std::string scenario_name = "demo";
    uint64_t seed = 1;
    std::string trace_path, vcd_path, serial_log_path, plot_path;  // empty: not wanted
    double sample_ms = 10.0;
    bool echo_stdout = true;   // the boat's bytes on stdout
    bool pty = false;          // the link on a pseudo-terminal, at wall-clock pace
    FILE *messages = nullptr;  // progress and notices; null when quiet
    bool progress = false;     // a progress line rewritten in place (on a terminal)
    std::string image_path;    // empty: the host build; else the ELF image run on the simulator
    bool rules = false;        // report rule findings whatever the firmware (its own always are)
    // Called with the firmware before the run (a debugger attaches here) and after it (figures).
    std::function<void(FirmwareRunner &)> prepare;
    std::function<void(FirmwareRunner &, Summary &)> finish;
    // More observers and controllers of the board (the live view), made before the run starts
    // and let go when it ends, before the board.
    std::function<std::shared_ptr<void>(board::Board &, FirmwareRunner &)> attach;
};

// The run's output files, checked and opened before the run (as temporaries, or in place for a
// device or a FIFO) and put in place after it.
struct Outputs {
    explicit Outputs(const Settings &settings);  // throws OutputError
    std::unique_ptr<OutputFile> trace, vcd, serial_log, plot;
    // The samples the plot needs when no trace file of ours is kept to read them back from.
    std::unique_ptr<OutputFile> plot_data;
};

struct Summary {
    double simulated_s = 0;
    double wall_s = 0;
    int stopped_by = 0;  // the signal (SIGINT, SIGTERM) that ended the run early, if any
    std::string firmware;
    uint64_t bytes_sent = 0, bytes_received = 0;
    // What the chip noticed the firmware do, one line each; empty if nothing. Faults: what the
    // silicon would do wrong or not at all. Rules: what the boat's firmware holds itself to,
    // reported for it and, when asked, for any image; rules_not_shown counts those not reported.
    std::string faults, rules;
    uint64_t rules_not_shown = 0;
    // In a world run: how often the boat was knocked down (its mast in the water).
    std::optional<uint64_t> capsizes;
};

// Runs the scenario once (once per process: the firmware starts from reset only once), then
// completes the outputs. Throws OutputError, std::runtime_error (firmware halted, no terminal).
Summary simulate(const Settings &settings, Outputs &outputs);

}  // namespace boatsim

#endif
