// A GDB remote-protocol server for the core: gdb-multiarch attaches over TCP on the loopback
// interface and drives the image with breakpoints, single steps, continue and Ctrl-C. Simulated
// time passes only while the core runs, so a session at a breakpoint costs the boat nothing.
//
// Three layers, so that each can be fed bytes without a socket: PacketFramer cuts the client's
// bytes into packets, GdbStub answers them against a core, GdbServer carries them over TCP.
#ifndef ISS_GDB_SERVER_H
#define ISS_GDB_SERVER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "iss/cortex_m3.h"
#include "vchip/time.h"

namespace iss {

// The framing of the client's bytes: "$body#cc" packets, '+' and '-' acks. Each byte is looked
// at once, and a packet is never held longer than kMaxPacket, so a client that sends a '$' and
// no '#' costs a bounded buffer and linear time.
class PacketFramer {
  public:
    // The longest body accepted, announced to gdb as PacketSize (in hex, as gdb reads it).
    static constexpr size_t kMaxPacket = 0x4000;

    enum class Event {
        None,      // every byte fed so far is used
        Packet,    // a whole packet, its checksum good (or not checked, without acks)
        Resend,    // the client asked for the last reply again ('-')
        Rejected,  // a bad checksum or a packet too long: answer '-', the client sends anew
    };

    void feed(const char *bytes, size_t length);
    // The next event in the bytes fed; `packet` holds the body after Packet.
    Event next(std::string &packet);
    // Without acks (QStartNoAckMode) checksums are not checked and '-' asks for nothing.
    void set_acks(bool acks) { acks_ = acks; }
    bool acks() const { return acks_; }
    // Bytes fed and not looked at yet.
    size_t pending() const { return input_.size() - pos_; }

  private:
    enum class State { Between, Body, Sum1, Sum2, Skip };
    std::string input_;
    size_t pos_ = 0;
    State state_ = State::Between;
    std::string body_;
    unsigned sum_ = 0;
    int hi_ = 0;
    int skip_sums_ = 0;  // checksum characters of a refused packet still to pass
    bool acks_ = true;
};

// The protocol's answers against a core, the connection left to a Link: replies out, and a
// look for Ctrl-C while the core runs.
class GdbStub {
  public:
    enum class Session { Attached, Detached, Killed, Gone, Interrupted, Exited };
    enum class Poll { Nothing, Interrupt, Gone };

    struct Link {
        virtual ~Link() = default;
        virtual void send(const std::string &bytes) = 0;
        // Called between slices of a run: Interrupt on a Ctrl-C, Gone when the client went
        // away. Other bytes that came are put in `more`, to be read after the stop.
        virtual Poll poll(std::string &more) = 0;
    };

    // Stopped where the client finds the core (at reset). Fault reports go to `messages`
    // when not null.
    GdbStub(CortexM3 &core, vchip::Time until, Link &link, FILE *messages = nullptr);

    // Takes bytes from the client and answers every whole packet in them, until the session
    // is over.
    void receive(const char *bytes, size_t length);
    Session session() const { return session_; }
    void end(Session why) { session_ = why; }
    // What ended the run while attached: the time reached.
    const std::optional<RunResult> &end_result() const { return end_; }
    // The client's breakpoints, to be removed when it goes.
    const std::set<uint32_t> &breakpoints() const { return breakpoints_; }

  private:
    void send_packet(const std::string &payload);
    // The reply to a packet; none for a kill, nor when the reply was sent already.
    std::optional<std::string> handle(const std::string &packet);
    std::string write_memory(const std::string &packet, bool binary);
    std::string breakpoint(const std::string &packet);
    std::string resume(bool step);
    std::string stop_reply(const RunResult &r);

    CortexM3 &core_;
    vchip::Time until_;
    Link &link_;
    FILE *messages_;
    PacketFramer framer_;
    Session session_ = Session::Attached;
    std::string last_sent_;
    bool fault_reported_ = false;
    std::string last_stop_;
    std::set<uint32_t> breakpoints_;
    std::optional<RunResult> end_;
};

class GdbServer {
  public:
    // Listens on 127.0.0.1:port at once (never on other interfaces: the client may write any
    // memory). Throws std::runtime_error when the port cannot be had. Fault reports go to
    // `messages` when not null. `stop_requested`, when given, is asked several times a second
    // while the server waits for the client: true ends the wait (a signal to the program).
    explicit GdbServer(uint16_t port, FILE *messages = stderr,
                       std::function<bool()> stop_requested = {});
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    // Waits for one client, with the core stopped where it is (at reset), and lets it drive the
    // core until `until`. When the client detaches or goes away the run goes on to `until`
    // without it; a kill ends the run where it is. Returns what ended the run: a fault, the time
    // reached, or StopRequested for a kill or a signal that interrupted the wait.
    RunResult serve(CortexM3 &core, vchip::Time until);

  private:
    class SocketLink;
    enum class Wait { Ready, Closed, Stopped };

    // Waits until `fd` can be read, looking at the stop request between short polls.
    Wait wait_readable(int fd);
    bool stopping() const;
    bool wait_for_client();
    void drop_client();

    FILE *messages_;
    std::function<bool()> stop_requested_;
    int listener_ = -1;
    int client_ = -1;
};

}  // namespace iss

#endif
