// A GDB remote-protocol server for the core: gdb-multiarch attaches over TCP on the loopback
// interface and drives the image with breakpoints, single steps, continue and Ctrl-C. Simulated
// time passes only while the core runs, so a session at a breakpoint costs the boat nothing.
#ifndef ISS_GDB_SERVER_H
#define ISS_GDB_SERVER_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "iss/cortex_m3.h"
#include "vchip/time.h"

namespace iss {

class GdbServer {
  public:
    // Listens on 127.0.0.1:port at once (never on other interfaces: the client may write any
    // memory). Throws std::runtime_error when the port cannot be had. Fault reports go to
    // `messages` when not null.
    explicit GdbServer(uint16_t port, FILE *messages = stderr);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    // Waits for one client, with the core stopped where it is (at reset), and lets it drive the
    // core until `until`. When the client detaches or goes away the run goes on to `until`
    // without it; a kill ends the run where it is. Returns what ended the run: a fault, the time
    // reached, or StopRequested for a kill or a signal that interrupted the wait.
    RunResult serve(CortexM3 &core, vchip::Time until);

  private:
    enum class Input { Packet, Closed, Interrupted };
    enum class Session { Attached, Detached, Killed, Gone, Interrupted, Exited };

    Input wait_for_client();
    Input read_packet(std::string &packet);
    void send_packet(const std::string &payload);
    // The reply to a packet; none for a kill, nor when the reply was sent already.
    std::optional<std::string> handle(CortexM3 &core, const std::string &packet, vchip::Time until,
                                      Session &session);
    std::string resume(CortexM3 &core, bool step, vchip::Time until, Session &session);
    bool interrupt_arrived(Session &session);
    std::string stop_reply(CortexM3 &core, const RunResult &r);
    void drop_client();

    FILE *messages_;
    int listener_ = -1;
    int client_ = -1;
    std::string input_;  // bytes read from the client and not yet used
    std::string last_sent_;
    bool acks_ = true;
    bool fault_reported_ = false;
    std::string last_stop_;
    std::set<uint32_t> breakpoints_;  // the client's, removed when it goes
    std::optional<RunResult> end_;    // what ended the run while attached (a fault, the time)
};

}  // namespace iss

#endif
