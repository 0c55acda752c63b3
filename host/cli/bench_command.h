// boatsim --bench: the real-time factor of a few runs, tracing off.
#ifndef CLI_BENCH_COMMAND_H
#define CLI_BENCH_COMMAND_H

#include "simulation.h"

namespace cli {

// Each run in a process of its own, as the firmware starts from reset once per process. The
// results go to stderr: stdout carries the link's bytes only. Throws std::runtime_error, and
// boatsim::ChildError when no process can be made.
int bench(boatsim::Settings settings, int runs);

}  // namespace cli

#endif
