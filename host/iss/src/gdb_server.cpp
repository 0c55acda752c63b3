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
// Limits the pieces of the target description as well, though those go out as plain text.
constexpr size_t kMaxMemoryRead = PacketFramer::kMaxPacket / 2;  // two hex digits a byte
// Bytes that came while the core ran, kept for after the stop; gdb sends none but Ctrl-C then,
// so more than this is a client to be ignored, not buffered.
constexpr size_t kMaxPendingWhileRunning = 2 * PacketFramer::kMaxPacket;
// How long a wait on the socket lasts before the stop request is looked at again.
constexpr int kWaitSliceMs = 100;
// Far more than anyone sets by hand; a client that sets more is refused rather than let grow
// the server's memory without end.
constexpr size_t kMaxBreakpoints = 256;
// Control is the last register served. Counted along the XML below it is number 22, which gives 23
// registers; one added after it must move this bound and the XML together.
constexpr int kRegisterCount = static_cast<int>(Reg::Control) + 1;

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

// Takes digits of either case. The -1 for anything else is what ends a number in hex_number and
// what refuses bad data in parse_bytes and in the checksum.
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
    // Kept in 64 bits so that the step past 32 bits is seen before it wraps: "ffffffff" passes,
    // "100000000" is refused at its ninth digit, and leading zeros do no harm.
    uint64_t v = 0;
    while (pos < s.size() && hex_value(s[pos]) >= 0) {
        v = v * 16 + static_cast<uint64_t>(hex_value(s[pos++]));
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
    }
    // Tells a missing number from a zero: "0" moves pos by one and gives 0, while "," leaves pos
    // where it was and gives nullopt.
    if (pos == start)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Puts the high half of each byte first, so 0x3A becomes "3a".
std::string hex_bytes(const uint8_t *data, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t k = 0; k < length; ++k) {
        out += kHexDigits[data[k] >> 4];
        out += kHexDigits[data[k] & 0xF];
    }
    return out;
}

// Reads exactly `length` bytes from `pos`. Text left over after them is no error here, so the
// callers check the total length themselves; after a false, `out` may be partly filled.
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
    // The lowest byte goes first: 0x20001000 travels as "00100020".
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return hex_bytes(bytes, 4);
}

std::optional<uint32_t> parse_word(const std::string &hex, size_t pos) {
    std::vector<uint8_t> b;
    if (!parse_bytes(hex, pos, 4, b))
        return std::nullopt;
    // The top byte is widened to unsigned before its shift, since from 0x80 up it would reach the
    // sign bit of an int.
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

bool starts_with(const std::string &s, const char *prefix) {
    // With a start of 0, rfind can match only at the front and does not search the rest of the
    // string.
    return s.rfind(prefix, 0) == 0;
}

// Builds the stop packet with pc (0x0f, register 15) and sp (0x0d, register 13) in it, which
// spares gdb a request for them. Signal 11 gives "T0b"; `head` has room for just two digits and
// the terminator.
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

// --- Packets that need no more than the core -----------------------------------------------

std::string read_registers(CortexM3 &core) {
    std::string out;
    for (int n = 0; n < kRegisterCount; ++n)
        out += hex_word(core.reg(static_cast<Reg>(n)));
    return out;
}

// "G": whole registers from r0 on, all read before any is set.
std::string write_registers(CortexM3 &core, const std::string &packet) {
    const size_t digits = packet.size() - 1;
    if (digits == 0 || digits % 8 != 0 || digits / 8 > size_t{kRegisterCount})
        return "E01";
    std::vector<uint32_t> values;
    for (size_t pos = 1; pos < packet.size(); pos += 8) {
        const auto v = parse_word(packet, pos);
        if (!v)
            return "E01";
        values.push_back(*v);
    }
    for (size_t n = 0; n < values.size(); ++n)
        core.set_reg(static_cast<Reg>(n), values[n]);
    return "OK";
}

// "pn"
std::string read_register(CortexM3 &core, const std::string &packet) {
    size_t pos = 1;
    const auto n = hex_number(packet, pos);
    if (!n || *n >= static_cast<uint32_t>(kRegisterCount) || pos != packet.size())
        return "E01";
    return hex_word(core.reg(static_cast<Reg>(*n)));
}

// "Pn=value"
std::string write_register(CortexM3 &core, const std::string &packet) {
    size_t pos = 1;
    const auto n = hex_number(packet, pos);
    if (!n || *n >= static_cast<uint32_t>(kRegisterCount) || pos >= packet.size() ||
        packet[pos] != '=' || packet.size() != pos + 1 + 8)
        return "E01";
    const auto v = parse_word(packet, pos + 1);
    if (!v)
        return "E01";
    core.set_reg(static_cast<Reg>(*n), *v);
    return "OK";
}

// "maddr,length"
std::string read_memory(CortexM3 &core, const std::string &packet) {
    size_t pos = 1;
    const auto address = hex_number(packet, pos);
    const auto length =
        pos < packet.size() && packet[pos] == ',' ? hex_number(packet, ++pos) : std::nullopt;
    if (!address || !length || pos != packet.size())
        return "E01";
    if (*length == 0)
        return "";
    // As much as can be read from the start; the peripherals are not read at all, since
    // reading some of their registers clears flags the firmware waits for.
    std::vector<uint8_t> bytes(std::min<size_t>(*length, kMaxMemoryRead));
    size_t got = bytes.size();
    if (!core.read_memory(*address, bytes.data(), got)) {
        got = 0;
        while (got < bytes.size() &&
               core.read_memory(static_cast<uint32_t>(*address + got), &bytes[got], 1))
            ++got;
    }
    if (got == 0)
        return "E01";
    return hex_bytes(bytes.data(), got);
}

// "q..." : what the stub offers, its one thread, and the target description.
std::string query_reply(const std::string &packet) {
    if (starts_with(packet, "qSupported")) {
        char supported[96];
        std::snprintf(supported, sizeof supported,
                      "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+",
                      PacketFramer::kMaxPacket);
        return std::string(supported);
    }
    if (packet == "qAttached")
        return "1";  // the run was there before gdb: quitting gdb detaches
    if (packet == "qC")
        return "QC1";
    if (packet == "qfThreadInfo")
        return "m1";
    if (packet == "qsThreadInfo")
        return "l";
    if (starts_with(packet, "qXfer:features:read:target.xml:")) {
        size_t pos = std::strlen("qXfer:features:read:target.xml:");
        const auto offset = hex_number(packet, pos);
        const auto length =
            pos < packet.size() && packet[pos] == ',' ? hex_number(packet, ++pos) : std::nullopt;
        const std::string xml = kTargetXml;
        if (!offset || !length || *offset > xml.size())
            return "E01";
        const std::string part = xml.substr(*offset, std::min<size_t>(*length, kMaxMemoryRead));
        return (*offset + part.size() < xml.size() ? "m" : "l") + part;
    }
    return "";
}
}  // namespace

// --- Framing -------------------------------------------------------------------------------

void PacketFramer::feed(const char *bytes, size_t length) {
    // What was looked at goes once it is the larger part: each byte is moved at most once.
    if (pos_ > 0 && pos_ >= input_.size() / 2) {
        input_.erase(0, pos_);
        pos_ = 0;
    }
    input_.append(bytes, length);
}

// A state machine that takes one byte at a time. Its state outlives the call, so a packet split
// over several reads goes on where it broke off. It returns at the first event and leaves the
// later bytes in input_, so the caller has to ask again until it gets None; `packet` is set only
// with Event::Packet.
PacketFramer::Event PacketFramer::next(std::string &packet) {
    while (pos_ < input_.size()) {
        const char c = input_[pos_++];
        switch (state_) {
            case State::Between:
                // Acks, and a Ctrl-C that came too late to stop anything, are dropped; a nak
                // asks for the last reply again.
                if (c == '$') {
                    state_ = State::Body;
                    body_.clear();
                    sum_ = 0;
                } else if (c == '-' && acks_) {
                    return Event::Resend;
                }
                break;
            case State::Body:
                // The '#' itself is not summed. The sum runs over the bytes as they were sent,
                // with escapes still in place, as the protocol defines it.
                if (c == '#') {
                    state_ = State::Sum1;
                } else if (c == '$') {
                    // gdb escapes '$' in data: this is a new packet, the one before was cut.
                    body_.clear();
                    sum_ = 0;
                } else if (body_.size() >= kMaxPacket) {
                    state_ = State::Skip;
                    skip_sums_ = 0;
                    // The swap gives the memory of the oversized body back, which clear() need not
                    // do.
                    std::string().swap(body_);
                    return Event::Rejected;
                } else {
                    body_ += c;
                    sum_ += static_cast<uint8_t>(c);
                }
                break;
            case State::Sum1:
                // A bad digit is kept as -1 and judged only in Sum2, so that both checksum
                // characters are consumed before the verdict.
                hi_ = hex_value(c);
                state_ = State::Sum2;
                break;
            case State::Sum2: {
                state_ = State::Between;
                const int lo = hex_value(c);
                // For "$g#67" the sum is 0x67, hi_ is 6 and lo is 7, so it matches. Once acks are
                // off the two digits are still consumed but no longer compared.
                if (acks_ &&
                    (hi_ < 0 || lo < 0 || (sum_ & 0xFF) != static_cast<unsigned>(hi_ * 16 + lo)))
                    return Event::Rejected;
                packet.swap(body_);
                // After the swap body_ holds whatever the caller's string held before, so it is
                // emptied.
                body_.clear();
                return Event::Packet;
            }
            case State::Skip:
                // The rest of a refused packet, up to its checksum, or a new packet's start.
                if (skip_sums_ > 0) {
                    if (--skip_sums_ == 0)
                        state_ = State::Between;
                } else if (c == '#') {
                    // Both checksum digits must pass before a new packet is looked for: the count
                    // goes 2, 1, 0.
                    skip_sums_ = 2;
                } else if (c == '$') {
                    state_ = State::Body;
                    body_.clear();
                    sum_ = 0;
                }
                break;
        }
    }
    return Event::None;
}

// --- The protocol --------------------------------------------------------------------------

GdbStub::GdbStub(CortexM3 &core, Time until, Link &link, FILE *messages)
    : core_(core),
      until_(until),
      link_(link),
      messages_(messages),
      last_stop_(signal_reply(core, 5)) {}

// Works through all complete packets while the session lasts, and stops early once one of them
// ends it. A continue runs inside handle() and may feed the same framer with bytes that came
// meanwhile; this loop picks them up when handle() returns.
void GdbStub::receive(const char *bytes, size_t length) {
    framer_.feed(bytes, length);
    std::string packet;
    while (session_ == Session::Attached) {
        switch (framer_.next(packet)) {
            case PacketFramer::Event::None:
                return;
            case PacketFramer::Event::Resend:
                // Before the first reply there is nothing to repeat.
                if (!last_sent_.empty())
                    link_.send(last_sent_);
                break;
            case PacketFramer::Event::Rejected:
                // With acks off only an oversized packet can be refused, and it is dropped without
                // an answer.
                if (framer_.acks())
                    link_.send("-");
                break;
            case PacketFramer::Event::Packet:
                // The ack goes out before the packet is carried out, because a continue may run
                // for long before its reply is ready.
                if (framer_.acks())
                    link_.send("+");
                // An empty string is still a reply and is sent as "$#00"; only nullopt sends
                // nothing. When the client is gone there is nobody to answer.
                if (const auto reply = handle(packet); reply && session_ != Session::Gone)
                    send_packet(*reply);
                break;
        }
    }
}

// Frames the payload and keeps the result for a resend. "OK" sums to 0x4F + 0x4B = 0x9A and goes
// out as "$OK#9a". Nothing is escaped here, so a payload must not contain '$' or '#'.
void GdbStub::send_packet(const std::string &payload) {
    unsigned sum = 0;
    for (char c : payload)
        sum += static_cast<uint8_t>(c);
    last_sent_ = "$" + payload + "#" + kHexDigits[(sum >> 4) & 0xF] + kHexDigits[sum & 0xF];
    link_.send(last_sent_);
}

// Prints the fault report once for the whole session: fault_reported_ stays set, so later resumes
// of a faulted core still answer with signal 11 but print nothing.
std::string GdbStub::stop_reply(const RunResult &r) {
    switch (r.reason) {
        case StopReason::Fault:
            if (messages_ && !fault_reported_) {
                std::fprintf(messages_, "gdb server: the firmware faulted; stopped for gdb:\n%s\n",
                             r.report.c_str());
                std::fflush(messages_);
            }
            fault_reported_ = true;
            return signal_reply(core_, 11);  // SIGSEGV
        default:
            return signal_reply(core_, 5);  // SIGTRAP: a breakpoint or a step
    }
}

std::string GdbStub::resume(bool step) {
    RunResult r;
    if (core_.fault()) {
        r = *core_.fault();
    } else if (core_.now() >= until_) {
        r.reason = StopReason::ReachedTime;
    } else if (step) {
        r = core_.step_instruction();
    } else {
        for (;;) {
            r = core_.run_until(std::min(until_, core_.now() + kSlice));
            if (r.reason != StopReason::ReachedTime || core_.now() >= until_)
                break;
            std::string more;
            const Poll seen = link_.poll(more);
            if (framer_.pending() + more.size() <= kMaxPendingWhileRunning)
                framer_.feed(more.data(), more.size());
            if (seen == Poll::Interrupt) {
                core_.debugger_halted();
                return last_stop_ = signal_reply(core_, 2);  // SIGINT
            }
            if (seen == Poll::Gone) {
                session_ = Session::Gone;
                return "";
            }
        }
    }
    if (r.reason == StopReason::StopRequested) {
        // Only a signal to the whole program asks the core itself to stop: the run is over.
        session_ = Session::Interrupted;
        return "X02";
    }
    if (r.ok() && core_.now() >= until_) {
        r.reason = StopReason::ReachedTime;
        end_ = r;
        session_ = Session::Exited;
        return "W00";
    }
    core_.debugger_halted();
    return last_stop_ = stop_reply(r);
}

// "Maddr,length:hex" or "Xaddr,length:binary", the data exactly `length` bytes long.
std::string GdbStub::write_memory(const std::string &packet, bool binary) {
    // Skips the command letter; each number then moves pos on to its separator. "M20000000,2:abcd"
    // writes 0xab at 0x20000000 and 0xcd at the next address.
    size_t pos = 1;
    const auto address = hex_number(packet, pos);
    const auto length =
        pos < packet.size() && packet[pos] == ',' ? hex_number(packet, ++pos) : std::nullopt;
    if (!address || !length || pos >= packet.size() || packet[pos] != ':')
        return "E01";
    ++pos;
    std::vector<uint8_t> bytes;
    // The loop stops at one byte more than announced, which is enough to fail the size check after
    // it: with a length of 2 it decodes at most three bytes.
    if (binary) {
        // '}' escapes the next byte, xored with 0x20.
        for (; pos < packet.size() && bytes.size() <= *length; ++pos) {
            if (packet[pos] != '}') {
                bytes.push_back(static_cast<uint8_t>(packet[pos]));
            } else if (++pos < packet.size()) {
                // '#' is 0x23, so it arrives as '}' followed by 0x03, and 0x03 ^ 0x20 gives 0x23
                // back.
                bytes.push_back(static_cast<uint8_t>(packet[pos] ^ 0x20));
            } else {
                return "E01";
            }
        }
        if (pos != packet.size() || bytes.size() != *length)
            return "E01";
    } else if (packet.size() - pos != 2 * size_t{*length} ||
               !parse_bytes(packet, pos, *length, bytes)) {
        return "E01";
    }
    if (bytes.empty())
        return "OK";  // gdb asks so to learn whether X is understood
    return core_.write_memory(*address, bytes.data(), bytes.size()) ? "OK" : "E01";
}

// "Z0,addr,kind" or "z0,addr,kind": software breakpoints only.
std::string GdbStub::breakpoint(const std::string &packet) {
    if (!starts_with(packet, "Z0,") && !starts_with(packet, "z0,"))
        return "";  // no hardware breakpoints nor watchpoints: gdb falls back or says so
    size_t pos = 3;
    const auto address = hex_number(packet, pos);
    if (!address)
        return "E01";
    if (packet[0] == 'Z') {
        if (breakpoints_.size() >= kMaxBreakpoints && !breakpoints_.count(*address & ~1u))
            return "E01";
        core_.set_breakpoint(*address);
        breakpoints_.insert(*address & ~1u);
    } else {
        core_.clear_breakpoint(*address);
        breakpoints_.erase(*address & ~1u);
    }
    return "OK";
}

std::optional<std::string> GdbStub::handle(const std::string &packet) {
    if (packet.empty())
        return "";
    const char kind = packet[0];
    size_t pos = 1;
    switch (kind) {
        case '?':
            return last_stop_;
        case 'g':
            return read_registers(core_);
        case 'G':
            return write_registers(core_, packet);
        case 'p':
            return read_register(core_, packet);
        case 'P':
            return write_register(core_, packet);
        case 'm':
            return read_memory(core_, packet);
        case 'M':
        case 'X':
            return write_memory(packet, kind == 'X');
        case 'Z':
        case 'z':
            return breakpoint(packet);
        case 'c':
        case 's': {
            if (pos < packet.size()) {
                const auto address = hex_number(packet, pos);
                if (!address || pos != packet.size())
                    return "E01";
                core_.set_reg(Reg::Pc, *address);
            }
            return resume(kind == 's');
        }
        case 'H':
        case 'T':
            return "OK";  // one thread
        case 'k':
            session_ = Session::Killed;
            return std::nullopt;
        case 'D':
            session_ = Session::Detached;
            return "OK";
        case 'q':
            return query_reply(packet);
        case 'Q':
            if (packet == "QStartNoAckMode") {
                send_packet("OK");  // still acknowledged by gdb
                framer_.set_acks(false);
                return std::nullopt;
            }
            return "";
        case 'v':
            if (packet == "vCont?")
                return "vCont;c;C;s;S";
            if (starts_with(packet, "vCont;") && packet.size() > 6) {
                const char action = packet[6];
                if (action == 'c' || action == 'C' || action == 's' || action == 'S')
                    return resume(action == 's' || action == 'S');
                return "E01";
            }
            if (starts_with(packet, "vKill")) {
                session_ = Session::Killed;
                return "OK";
            }
            return "";
        default:
            return "";
    }
}

// --- The socket ----------------------------------------------------------------------------

// The client's connection as the stub sees it. The socket does not block: a client that reads
// nothing cannot hold the run past a stop request.
class GdbServer::SocketLink : public GdbStub::Link {
  public:
    explicit SocketLink(GdbServer &server) : server_(server) {}

    void send(const std::string &bytes) override {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // A send may take only part of the bytes, so each round starts at `sent`. MSG_NOSIGNAL
            // turns a closed connection into an error here instead of a SIGPIPE that would end the
            // process.
            const ssize_t n = ::send(server_.client_, bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The client's buffer is full or a signal came in: wait for room one slice at a
                // time, with a look at the stop request before each.
                pollfd p{server_.client_, POLLOUT, 0};
                if (!server_.stopping() && (::poll(&p, 1, kWaitSliceMs) >= 0 || errno == EINTR))
                    continue;
            }
            // Gone, or a stop while it read nothing: the next read sees the end.
            shutdown(server_.client_, SHUT_RDWR);
            return;
        }
    }

    GdbStub::Poll poll(std::string &more) override {
        char buffer[256];
        // Does not wait, as the core stands still during this call. A result of 0 is the end of
        // the stream.
        const ssize_t n = recv(server_.client_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return GdbStub::Poll::Gone;
        if (n < 0)
            return GdbStub::Poll::Nothing;
        const std::string got(buffer, static_cast<size_t>(n));
        const size_t ctrl_c = got.find('\x03');
        // What came before the Ctrl-C is dropped and what follows is kept: "+\x03$g#67" leaves
        // "$g#67" and reports an interrupt.
        more = got.substr(ctrl_c == std::string::npos ? 0 : ctrl_c + 1);
        return ctrl_c != std::string::npos ? GdbStub::Poll::Interrupt : GdbStub::Poll::Nothing;
    }

  private:
    GdbServer &server_;
};

GdbServer::GdbServer(uint16_t port, FILE *messages, std::function<bool()> stop_requested)
    : messages_(messages), stop_requested_(std::move(stop_requested)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0)
        throw std::runtime_error(std::string("gdb server: no socket: ") + std::strerror(errno));
    const int yes = 1;
    // Lets a new run take the port at once while connections of the last one are still timing out.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
        // Taken before close(), which may change errno. The close is needed here because the
        // destructor does not run when a constructor throws.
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

// May be called again, as the destructor does after serve(): -1 marks that there is nothing to
// close.
void GdbServer::drop_client() {
    if (client_ >= 0)
        close(client_);
    client_ = -1;
}

bool GdbServer::stopping() const {
    return stop_requested_ && stop_requested_();
}

// Waits without end for data, but in slices, so that a stop request is seen within about
// kWaitSliceMs. A timeout just goes round again, and so does a signal when there is a stop check
// to ask.
GdbServer::Wait GdbServer::wait_readable(int fd) {
    for (;;) {
        if (stopping())
            return Wait::Stopped;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, kWaitSliceMs);
        if (n > 0)
            return Wait::Ready;  // data, or the end of the stream: the read tells which
        // A signal without a stop check to ask ends the wait, as it asks the run to stop.
        if (n < 0 && errno == EINTR && !stop_requested_)
            return Wait::Stopped;
        if (n < 0 && errno != EINTR)
            return Wait::Closed;
    }
}

bool GdbServer::wait_for_client() {
    for (;;) {
        const Wait w = wait_readable(listener_);
        if (w == Wait::Stopped)
            return false;
        if (w == Wait::Closed)
            throw std::runtime_error(std::string("gdb server: poll: ") + std::strerror(errno));
        // The listener does not block, so a client that left between the poll and this call gives
        // an error, and the loop goes back to waiting.
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            client_ = fd;
            const int yes = 1;
            // Sends small packets at once; held back to be merged, each short reply could cost gdb
            // a delay.
            setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // One client at a time: a second one is refused rather than left hanging.
            close(listener_);
            // Keeps the destructor from closing it twice. With the listener gone, a server object
            // takes one client in its life.
            listener_ = -1;
            return true;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            throw std::runtime_error(std::string("gdb server: accept: ") + std::strerror(errno));
    }
}

// Blocks for the whole session and, if gdb leaves, for the rest of the run. A stop before any
// client comes returns without running the core.
RunResult GdbServer::serve(CortexM3 &core, Time until) {
    if (!wait_for_client())
        return stopped_here(core);
    // Declared before the stub, which refers to it, so that it outlives the stub.
    SocketLink link(*this);
    GdbStub stub(core, until, link, messages_);
    while (stub.session() == GdbStub::Session::Attached) {
        const Wait w = wait_readable(client_);
        if (w == Wait::Stopped) {
            stub.end(GdbStub::Session::Interrupted);
            break;
        }
        char buffer[4096];
        // A failed poll counts as 0 bytes, the same as the end of the stream, and ends the session
        // as Gone.
        const ssize_t n = w == Wait::Ready ? recv(client_, buffer, sizeof buffer, MSG_DONTWAIT) : 0;
        if (n > 0)
            stub.receive(buffer, static_cast<size_t>(n));
        else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        else
            stub.end(GdbStub::Session::Gone);
    }
    // Closed before the run goes on, so that gdb is not left connected to a server that no longer
    // reads.
    drop_client();
    switch (stub.session()) {
        case GdbStub::Session::Exited:
            // resume() stores the result before it sets Exited, so there is one to return.
            return *stub.end_result();
        case GdbStub::Session::Killed:
        case GdbStub::Session::Interrupted:
            // A fault takes precedence over the stop, so the caller still learns of it.
            return core.fault() ? *core.fault() : stopped_here(core);
        default:
            break;
    }
    // Detached or gone: the run goes on to its end as if no debugger had come.
    for (uint32_t address : stub.breakpoints())
        core.clear_breakpoint(address);
    for (;;) {
        // With no debugger left to show it to, a breakpoint stop is passed over and the run taken
        // up again; any other result is final.
        const RunResult r = core.run_until(until);
        if (r.reason != StopReason::Breakpoint)
            return r;
    }
}

}  // namespace iss
