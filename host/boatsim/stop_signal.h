// Ctrl-C and SIGTERM ask the work in progress to stop, cleanly, at its next look: a run keeps its
// outputs whole up to there, a campaign keeps the runs it finished. One flag for the process.
#ifndef BOATSIM_STOP_SIGNAL_H
#define BOATSIM_STOP_SIGNAL_H

#include <csignal>

namespace boatsim {

// While it lives, SIGINT and SIGTERM set the flag instead of ending the process; the handlers
// that were there before come back with its end. Its start clears the flag.
class StopOnSignal {
  public:
    StopOnSignal();
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal &) = delete;
    StopOnSignal &operator=(const StopOnSignal &) = delete;

  private:
    struct sigaction old_int_ {
    }, old_term_{};
};

// The signal (SIGINT, SIGTERM) that asked for a stop, 0 if none: for a wait outside the
// simulation's events (gdb attaching, a campaign's workers) to end as the run would.
int stop_signal();

}  // namespace boatsim

#endif
