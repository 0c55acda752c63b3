// boatsim --bench: the real-time factor of a few runs, tracing off.
#ifndef CLI_BENCH_COMMAND_H
#define CLI_BENCH_COMMAND_H

#include "simulation.h"

namespace cli {

// Each run in a process of its own, as the firmware starts from reset once per process. The
// results go to stderr: stdout carries the link's bytes only; with `load_s` of 0 or more, the
// wall time the scenario file took to read comes first. Throws std::runtime_error, and
// boatsim::ChildError when no process can be made.
int bench(boatsim::Settings settings, int runs, double load_s = -1);

}  // namespace cli

#endif
