// boatsim --serve: the options checked, the server started, the live view attached to the run,
// and a reset from the page carried out as a new process from power-on (the host build's firmware
// starts from reset once per process).
#ifndef BOATSIM_LIVE_SERVE_H
#define BOATSIM_LIVE_SERVE_H

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "live_server.h"
#include "simulation.h"

namespace boatsim::live {

struct ServeSettings {
    Endpoint endpoint;
    std::string token;               // empty: none asked for
    double speed = 1;                // simulated seconds per wall second; 0 for as fast as it goes
    std::vector<std::string> hosts;  // --serve-host: names answered besides the address
};

// The options as given; throws std::invalid_argument with what was expected.
ServeSettings check_serve(const std::string &where, const std::string &token, bool token_given,
                          const std::string &speed, const std::vector<std::string> &hosts = {});

// Reset keeps every output whole: the files of the run that ends are kept under the first free
// numbered name (trace.csv as trace.1.csv, then trace.2.csv at the next reset), and the next run
// writes the names given. An output that is no regular file (a device, a pipe) is left for the
// next run to go on writing. Returns what was kept as what ("trace.csv as trace.1.csv, ..."),
// empty if nothing; throws std::runtime_error when a file cannot be kept.
std::string keep_outputs(const std::vector<std::string> &paths);
// `path` with `n` before its extension: trace.csv and 2 give trace.2.csv, log gives log.2.
std::string numbered(const std::string &path, unsigned n);

class Serve {
  public:
    // Listens (throws ServerError) and hooks the live view into the run's settings.
    Serve(const ServeSettings &serve, Settings &settings);
    const LiveServer &server() const { return *server_; }
    bool reset_requested() const { return *reset_; }
    // Closes the server and runs boatsim again, on the same address and port, from power-on.
    // `scenario`, when there is one, is the very text this run read: the next reads it on its
    // standard input, whatever it came from (a pipe can be read once). Returns only if that
    // cannot be done.
    void restart(int argc, char **argv, const std::string *scenario);

  private:
    std::unique_ptr<LiveServer> server_;
    std::shared_ptr<bool> reset_ = std::make_shared<bool>(false);
    std::string where_;  // the address and the port bound, for the next process
};

}  // namespace boatsim::live

#endif
