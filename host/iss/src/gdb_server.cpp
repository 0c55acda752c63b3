#include "iss/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace iss {

namespace {
using vchip::Time;

// How far the core runs between looks at the socket for a Ctrl-C: short enough to answer at
// once, long enough that the look costs nothing beside the run.
constexpr Time kSlice = vchip::kMs;
constexpr size_t kMaxMemoryRead = 0x2000;  // half the packet size we announce, in hex
constexpr int kRegisterCount = static_cast<int>(Reg::Control) + 1;
constexpr int kPcNumber = static_cast<int>(Reg::Pc);
constexpr int kSpNumber = static_cast<int>(Reg::Sp);

// GDB's own description of an M-profile core; the numbers of the registers are their places
// here, the same as iss::Reg's.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>"
    "<target version=\"1.0\"><architecture>arm</architecture>"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">"
    "<reg name=\"r0\" bitsize=\"32\"/><reg name=\"r1\" bitsize=\"32\"/>"
    "<reg name=\"r2\" bitsize=\"32\"/><reg name=\"r3\" bitsize=\"32\"/>"
    "<reg name=\"r4\" bitsize=\"32\"/><reg name=\"r5\" bitsize=\"32\"/>"
    "<reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" bitsize=\"32\"/>"
    "<reg name=\"r8\" bitsize=\"32\"/><reg name=\"r9\" bitsize=\"32\"/>"
    "<reg name=\"r10\" bitsize=\"32\"/><reg name=\"r11\" bitsize=\"32\"/>"
    "<reg name=\"r12\" bitsize=\"32\"/>"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "<reg name=\"lr\" bitsize=\"32\"/>"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
    "<reg name=\"xpsr\" bitsize=\"32\"/>"
    "</feature>"
    "<feature name=\"org.gnu.gdb.arm.m-system\">"
    "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "</feature>"
    "<feature name=\"org.orvanel.cortex-m3.masks\">"
    "<reg name=\"primask\" bitsize=\"32\" group=\"system\"/>"
    "<reg name=\"basepri\" bitsize=\"32\" group=\"system\"/>"
    "<reg name=\"faultmask\" bitsize=\"32\" group=\"system\"/>"
    "<reg name=\"control\" bitsize=\"32\" group=\"system\"/>"
    "</feature></target>";

const char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hex number at `pos`, which moves past it; nullopt when there is none or it is too long.
std::optional<uint32_t> hex_number(const std::string &s, size_t &pos) {
    const size_t start = pos;
    uint64_t v = 0;
    while (pos < s.size() && hex_value(s[pos]) >= 0) {
        v = v * 16 + static_cast<uint64_t>(hex_value(s[pos++]));
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
    }
    if (pos == start)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::string hex_bytes(const uint8_t *data, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t k = 0; k < length; ++k) {
        out += kHexDigits[data[k] >> 4];
        out += kHexDigits[data[k] & 0xF];
    }
    return out;
}

bool parse_bytes(const std::string &hex, size_t pos, size_t length, std::vector<uint8_t> &out) {
    if (hex.size() < pos + 2 * length)
        return false;
    out.resize(length);
    for (size_t k = 0; k < length; ++k) {
        const int hi = hex_value(hex[pos + 2 * k]), lo = hex_value(hex[pos + 2 * k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[k] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Registers travel in the target's byte order: little-endian.
std::string hex_word(uint32_t v) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return hex_bytes(bytes, 4);
}

std::optional<uint32_t> parse_word(const std::string &hex, size_t pos) {
    std::vector<uint8_t> b;
    if (!parse_bytes(hex, pos, 4, b))
        return std::nullopt;
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

std::string signal_reply(CortexM3 &core, int signal) {
    char head[4];
    std::snprintf(head, sizeof head, "T%02x", signal);
    return std::string(head) + "0f:" + hex_word(core.reg(Reg::Pc)) +
           ";0d:" + hex_word(core.reg(Reg::Sp)) + ";thread:1;";
}

RunResult stopped_here(CortexM3 &core) {
    RunResult r;
    r.reason = StopReason::StopRequested;
    r.pc = core.reg(Reg::Pc);
    return r;
}
}  // namespace

GdbServer::GdbServer(uint16_t port, FILE *messages) : messages_(messages) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error(std::string("gdb server: no socket: ") + std::strerror(errno));
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
        const std::string why = std::strerror(errno);
        close(listener_);
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 ": " + why);
    }
}

GdbServer::~GdbServer() {
    drop_client();
    if (listener_ >= 0)
        close(listener_);
}

void GdbServer::drop_client() {
    if (client_ >= 0)
        close(client_);
    client_ = -1;
}

GdbServer::Input GdbServer::wait_for_client() {
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            client_ = fd;
            const int yes = 1;
            setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // One client at a time: a second one is refused rather than left hanging.
            close(listener_);
            listener_ = -1;
            return Input::Packet;
        }
        if (errno == EINTR)
            return Input::Interrupted;
        if (errno != ECONNABORTED)
            throw std::runtime_error(std::string("gdb server: accept: ") + std::strerror(errno));
    }
}

GdbServer::Input GdbServer::read_packet(std::string &packet) {
    for (;;) {
        // Acks, and a Ctrl-C that came too late to stop anything, are dropped; a nak asks
        // for the last reply again.
        size_t start = 0;
        while (start < input_.size() && input_[start] != '$') {
            if (input_[start] == '-' && acks_ && !last_sent_.empty())
                send(client_, last_sent_.data(), last_sent_.size(), MSG_NOSIGNAL);
            ++start;
        }
        input_.erase(0, start);
        const size_t hash = input_.find('#');
        if (hash != std::string::npos && hash + 2 < input_.size()) {
            const std::string body = input_.substr(1, hash - 1);
            const int hi = hex_value(input_[hash + 1]), lo = hex_value(input_[hash + 2]);
            input_.erase(0, hash + 3);
            unsigned sum = 0;
            for (char c : body)
                sum += static_cast<uint8_t>(c);
            if (acks_ &&
                (hi < 0 || lo < 0 || (sum & 0xFF) != static_cast<unsigned>(hi * 16 + lo))) {
                send(client_, "-", 1, MSG_NOSIGNAL);
                continue;
            }
            if (acks_)
                send(client_, "+", 1, MSG_NOSIGNAL);
            packet = body;
            return Input::Packet;
        }
        char buffer[4096];
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) {
            input_.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            return Input::Interrupted;
        } else {
            return Input::Closed;
        }
    }
}

void GdbServer::send_packet(const std::string &payload) {
    unsigned sum = 0;
    for (char c : payload)
        sum += static_cast<uint8_t>(c);
    last_sent_ = "$" + payload + "#" + kHexDigits[(sum >> 4) & 0xF] + kHexDigits[sum & 0xF];
    send(client_, last_sent_.data(), last_sent_.size(), MSG_NOSIGNAL);
}

bool GdbServer::interrupt_arrived(Session &session) {
    pollfd p{client_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char buffer[256];
    const ssize_t n = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        session = Session::Gone;
        return false;
    }
    if (n < 0)
        return false;
    const std::string got(buffer, static_cast<size_t>(n));
    const size_t ctrl_c = got.find('\x03');
    input_ += got.substr(ctrl_c == std::string::npos ? 0 : ctrl_c + 1);
    return ctrl_c != std::string::npos;
}

std::string GdbServer::stop_reply(CortexM3 &core, const RunResult &r) {
    switch (r.reason) {
        case StopReason::Fault:
            if (messages_ && !fault_reported_) {
                std::fprintf(messages_, "gdb server: the firmware faulted; stopped for gdb:\n%s\n",
                             r.report.c_str());
                std::fflush(messages_);
            }
            fault_reported_ = true;
            return signal_reply(core, 11);  // SIGSEGV
        default:
            return signal_reply(core, 5);  // SIGTRAP: a breakpoint or a step
    }
}

std::string GdbServer::resume(CortexM3 &core, bool step, Time until, Session &session) {
    RunResult r;
    if (core.fault()) {
        r = *core.fault();
    } else if (core.now() >= until) {
        r.reason = StopReason::ReachedTime;
    } else if (step) {
        r = core.step_instruction();
    } else {
        for (;;) {
            r = core.run_until(std::min(until, core.now() + kSlice));
            if (r.reason != StopReason::ReachedTime || core.now() >= until)
                break;
            if (interrupt_arrived(session))
                return last_stop_ = signal_reply(core, 2);  // SIGINT
            if (session == Session::Gone)
                return "";
        }
    }
    if (r.reason == StopReason::StopRequested) {
        // Only a signal to the whole program asks the core itself to stop: the run is over.
        session = Session::Interrupted;
        return "X02";
    }
    if (r.ok() && core.now() >= until) {
        r.reason = StopReason::ReachedTime;
        end_ = r;
        session = Session::Exited;
        return "W00";
    }
    return last_stop_ = stop_reply(core, r);
}

std::optional<std::string> GdbServer::handle(CortexM3 &core, const std::string &packet, Time until,
                                             Session &session) {
    if (packet.empty())
        return "";
    const char kind = packet[0];
    size_t pos = 1;
    switch (kind) {
        case '?':
            return last_stop_;
        case 'g': {
            std::string out;
            for (int n = 0; n < kRegisterCount; ++n)
                out += hex_word(core.reg(static_cast<Reg>(n)));
            return out;
        }
        case 'G':
            for (int n = 0; n < kRegisterCount && pos + 8 <= packet.size(); ++n, pos += 8) {
                const auto v = parse_word(packet, pos);
                if (!v)
                    return "E01";
                core.set_reg(static_cast<Reg>(n), *v);
            }
            return "OK";
        case 'p': {
            const auto n = hex_number(packet, pos);
            if (!n || *n >= static_cast<uint32_t>(kRegisterCount))
                return "E01";
            return hex_word(core.reg(static_cast<Reg>(*n)));
        }
        case 'P': {
            const auto n = hex_number(packet, pos);
            if (!n || *n >= static_cast<uint32_t>(kRegisterCount) || pos >= packet.size() ||
                packet[pos] != '=')
                return "E01";
            const auto v = parse_word(packet, pos + 1);
            if (!v)
                return "E01";
            core.set_reg(static_cast<Reg>(*n), *v);
            return "OK";
        }
        case 'm': {
            const auto address = hex_number(packet, pos);
            const auto length = pos < packet.size() && packet[pos] == ','
                                    ? hex_number(packet, ++pos)
                                    : std::nullopt;
            if (!address || !length)
                return "E01";
            // As much as can be read from the start; the peripherals are not read at all, since
            // reading some of their registers clears flags the firmware waits for.
            std::vector<uint8_t> bytes(std::min<size_t>(*length, kMaxMemoryRead));
            size_t got = bytes.size();
            if (!core.read_memory(*address, bytes.data(), got)) {
                got = 0;
                while (got < bytes.size() && core.read_memory(*address + got, &bytes[got], 1))
                    ++got;
            }
            if (got == 0 && *length != 0)
                return "E01";
            return hex_bytes(bytes.data(), got);
        }
        case 'M': {
            const auto address = hex_number(packet, pos);
            const auto length = pos < packet.size() && packet[pos] == ','
                                    ? hex_number(packet, ++pos)
                                    : std::nullopt;
            std::vector<uint8_t> bytes;
            if (!address || !length || pos >= packet.size() || packet[pos] != ':' ||
                !parse_bytes(packet, pos + 1, *length, bytes))
                return "E01";
            return core.write_memory(*address, bytes.data(), bytes.size()) ? "OK" : "E01";
        }
        case 'Z':
        case 'z': {
            if (!starts_with(packet, "Z0,") && !starts_with(packet, "z0,"))
                return "";  // no hardware breakpoints nor watchpoints: gdb falls back or says so
            pos = 3;
            const auto address = hex_number(packet, pos);
            if (!address)
                return "E01";
            if (kind == 'Z') {
                core.set_breakpoint(*address);
                breakpoints_.insert(*address & ~1u);
            } else {
                core.clear_breakpoint(*address);
                breakpoints_.erase(*address & ~1u);
            }
            return "OK";
        }
        case 'c':
        case 's': {
            if (const auto address = hex_number(packet, pos))
                core.set_reg(Reg::Pc, *address);
            return resume(core, kind == 's', until, session);
        }
        case 'H':
        case 'T':
            return "OK";  // one thread
        case 'k':
            session = Session::Killed;
            return std::nullopt;
        case 'D':
            session = Session::Detached;
            return "OK";
        case 'q':
            if (starts_with(packet, "qSupported"))
                return "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+";
            if (packet == "qAttached")
                return "1";  // the run was there before gdb: quitting gdb detaches
            if (packet == "qC")
                return "QC1";
            if (packet == "qfThreadInfo")
                return "m1";
            if (packet == "qsThreadInfo")
                return "l";
            if (starts_with(packet, "qXfer:features:read:target.xml:")) {
                pos = std::strlen("qXfer:features:read:target.xml:");
                const auto offset = hex_number(packet, pos);
                const auto length = pos < packet.size() && packet[pos] == ','
                                        ? hex_number(packet, ++pos)
                                        : std::nullopt;
                const std::string xml = kTargetXml;
                if (!offset || !length || *offset > xml.size())
                    return "E01";
                const std::string part = xml.substr(*offset, *length);
                return (*offset + part.size() < xml.size() ? "m" : "l") + part;
            }
            return "";
        case 'Q':
            if (packet == "QStartNoAckMode") {
                send_packet("OK");  // still acknowledged by gdb
                acks_ = false;
                return std::nullopt;
            }
            return "";
        case 'v':
            if (packet == "vCont?")
                return "vCont;c;C;s;S";
            if (starts_with(packet, "vCont;") && packet.size() > 6) {
                const char action = packet[6];
                if (action == 'c' || action == 'C' || action == 's' || action == 'S')
                    return resume(core, action == 's' || action == 'S', until, session);
                return "E01";
            }
            if (starts_with(packet, "vKill")) {
                session = Session::Killed;
                return "OK";
            }
            return "";
        default:
            return "";
    }
}

RunResult GdbServer::serve(CortexM3 &core, Time until) {
    if (wait_for_client() == Input::Interrupted)
        return stopped_here(core);
    last_stop_ = signal_reply(core, 5);  // stopped where the client found it: at reset
    Session session = Session::Attached;
    while (session == Session::Attached) {
        std::string packet;
        const Input in = read_packet(packet);
        if (in == Input::Interrupted) {
            session = Session::Interrupted;
        } else if (in == Input::Closed) {
            session = Session::Gone;
        } else if (const auto reply = handle(core, packet, until, session)) {
            if (session != Session::Gone)
                send_packet(*reply);
        }
    }
    drop_client();
    switch (session) {
        case Session::Exited:
            return *end_;
        case Session::Killed:
        case Session::Interrupted:
            return core.fault() ? *core.fault() : stopped_here(core);
        default:
            break;
    }
    // Detached or gone: the run goes on to its end as if no debugger had come.
    for (uint32_t address : breakpoints_)
        core.clear_breakpoint(address);
    breakpoints_.clear();
    for (;;) {
        const RunResult r = core.run_until(until);
        if (r.reason != StopReason::Breakpoint)
            return r;
    }
}

}  // namespace iss
