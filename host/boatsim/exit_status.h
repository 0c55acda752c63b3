// boatsim's exit statuses, the same for every command: a script tells a failed run from bad input
// and from a firmware that stopped without reading the messages.
#ifndef BOATSIM_EXIT_STATUS_H
#define BOATSIM_EXIT_STATUS_H

namespace boatsim::exit_status {

constexpr int kOk = 0;
constexpr int kFailed = 1;         // a run failed or could not be made
constexpr int kBadInput = 2;       // options, scenario or output paths that cannot be used
constexpr int kFirmwareFault = 3;  // the firmware faulted or entered a handler that never returns

// Stopped by a signal (SIGINT, SIGTERM), as a shell reports a process the signal ended.
constexpr int stopped_by(int signal) {
    return 128 + signal;
}

}  // namespace boatsim::exit_status

#endif
