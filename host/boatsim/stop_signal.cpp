/*
 * Records the latest SIGINT or SIGTERM in a process-wide flag, which running work polls through
 * stop_signal().
 */
#include "stop_signal.h"

namespace boatsim {

namespace {
volatile std::sig_atomic_t stop_requested = 0;  // the signal's number
extern "C" void request_stop(int signal) {
    stop_requested = signal;
}
}  // namespace

StopOnSignal::StopOnSignal() {
    // Cleared before the handlers go in, so a signal arriving during set-up is kept.
    stop_requested = 0;
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
}

StopOnSignal::~StopOnSignal() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

int stop_signal() {
    return stop_requested;
}

}  // namespace boatsim
