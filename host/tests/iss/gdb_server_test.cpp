// boatsim --gdb as a user drives it: gdb-multiarch in batch mode against the image, a raw client
// for what gdb does not show plainly (Ctrl-C, the listening address, a second client), and the
// option's checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boatsim_process.h"
#include "iss/cortex_m3.h"
#include "iss_loop_image.h"
#include "iss/gdb_server.h"
#include "recorders.h"
#include "vchip/chip.h"

namespace {

// The packet layer without a socket: the real core on a three-instruction loop, the bytes the
// stub sends kept for the test to read.
class StubLink : public iss::GdbStub::Link {
  public:
    void send(const std::string &bytes) override { sent += bytes; }
    iss::GdbStub::Poll poll(std::string &) override { return iss::GdbStub::Poll::Nothing; }
    std::string sent;
};

std::string framed(const std::string &payload) {
    unsigned sum = 0;
    for (char c : payload)
        sum += static_cast<uint8_t>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + payload + tail;
}

class StubOnALoop {
  protected:
    // The reply to one packet, its ack checked.
    std::string ask(const std::string &payload) {
        link_.sent.clear();
        stub_.receive(framed(payload).data(), framed(payload).size());
        if (link_.sent.rfind("+$", 0) != 0 || link_.sent.size() < 5)
            return "(not a reply: " + link_.sent + ")";
        return link_.sent.substr(2, link_.sent.size() - 5);
    }

    vchip::Chip chip_;
    iss::CortexM3 core_{chip_, loop_image(), iss::PowerOn::cleared()};  // registers read 0
    StubLink link_;
    iss::GdbStub stub_{core_, 10 * vchip::kMs, link_};
};

struct Exchange {
    std::string packet;
    std::string reply;
};
struct PacketCase {
    const char *name;
    std::vector<Exchange> exchanges;  // in order, on one stub
};

class GdbStubPackets : public StubOnALoop, public testing::TestWithParam<PacketCase> {};

TEST_P(GdbStubPackets, AnswersAsTheProtocolAsks) {
    for (const Exchange &e : GetParam().exchanges)
        EXPECT_EQ(ask(e.packet), e.reply) << e.packet;
}

// r0 = 1 and every other register the target description names 0.
const std::string kAllRegisters = [] {
    std::string s = "G01000000";
    for (int n = 1; n < 23; ++n)
        s += "00000000";
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, GdbStubPackets,
    testing::Values(
        PacketCase{"ZeroLengthsTouchNoMemory",
                   {{"m20000000,0", ""}, {"M20000000,0:", "OK"}, {"X20000000,0:", "OK"}}},
        PacketCase{"MalformedRegisterWrites",
                   {{"p0", "00000000"},
                    {"G", "E01"},
                    {"G0000000", "E01"},
                    {"Gzz", "E01"},
                    {"G0000000z", "E01"},
                    {"G12345678zz", "E01"},
                    {kAllRegisters + "00000000", "E01"},
                    {"P0=1234", "E01"},
                    {"P0=12345678ff", "E01"},
                    {"Pzz=12345678", "E01"},
                    {"P17=00000000", "E01"},
                    {"P0", "E01"},
                    {"p0", "00000000"}}},  // none of them set anything
        PacketCase{"RegisterWritesThatHold",
                   {{"P3=78563412", "OK"},
                    {"p3", "78563412"},
                    {"G11000000", "OK"},
                    {"p0", "11000000"},
                    {"p3", "78563412"},
                    {kAllRegisters, "OK"},
                    {"p0", "01000000"},
                    {"p3", "00000000"},
                    {"p3zz", "E01"},
                    {"p17", "E01"}}},
        PacketCase{"MalformedMemoryWrites",
                   {{"M20000000,4:0102", "E01"},
                    {"M20000000,2:010203", "E01"},
                    {"M20000000,2:zz00", "E01"},
                    {"M20000000,2", "E01"},
                    {"M20000000", "E01"},
                    {"M,2:0102", "E01"},
                    {"X20000000,2:a", "E01"},
                    {"X20000000,1:abc", "E01"},
                    {"X20000000,1:}", "E01"},
                    {"M40013800,1:00", "E01"},  // no peripheral written either
                    {"m20000000,4", "00000000"}}},
        PacketCase{"MemoryWritesThatHold",
                   {{"M20000000,4:01020304", "OK"},
                    {"m20000000,4", "01020304"},
                    {"X20000001,2:}]a", "OK"},  // '}' escapes: 0x5d ^ 0x20 is '}'
                    {"m20000000,4", "017d6104"},
                    {"m20000000", "E01"},
                    {"m20000000,4zz", "E01"},
                    {"m40013800,4", "E01"},
                    {"m20004ffe,4", "0000"}}},  // as much as there is
        PacketCase{"ResumesAndAnnouncesItsPacketSize",
                   {{"qSupported:xmlRegisters=arm",
                     "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+"},
                    {"cxyz", "E01"},
                    {"s8000040", "T050f:42000008;0d:00500020;thread:1;"},
                    {"c", "W00"}}}),
    [](const testing::TestParamInfo<PacketCase> &info) { return info.param.name; });

class GdbStubBreakpoints : public StubOnALoop, public testing::Test {};

// A client may set a great many, but not without end: past 256 they are refused, one cleared
// makes room again, and the same address set twice counts once.
TEST_F(GdbStubBreakpoints, AreRefusedPastTwoHundredAndFiftySix) {
    char packet[32];
    for (uint32_t k = 0; k < 256; ++k) {
        std::snprintf(packet, sizeof packet, "Z0,%x,2", 0x08000100u + 2 * k);
        ASSERT_EQ(ask(packet), "OK") << packet;
    }
    EXPECT_EQ(ask("Z0,8000100,2"), "OK");
    EXPECT_EQ(ask("Z0,8001000,2"), "E01");
    EXPECT_EQ(ask("z0,8000100,2"), "OK");
    EXPECT_EQ(ask("Z0,8001000,2"), "OK");
    EXPECT_EQ(stub_.breakpoints().size(), 256u);
}

// A '$' and no '#': refused with a nak once longer than the packet size announced, not kept;
// what comes after the end of the refused packet is served as usual.
TEST(GdbPacketFramer, RefusesAnOversizedPacketWithoutKeepingItAndServesTheNextOne) {
    iss::PacketFramer framer;
    std::string packet;
    const std::string head = "$" + std::string(iss::PacketFramer::kMaxPacket, 'a');
    framer.feed(head.data(), head.size());
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::None);
    framer.feed("a", 1);
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::Rejected);
    // 64 MB more in the socket's chunks: looked at once each, none kept.
    const std::string chunk(4096, 'a');
    for (int k = 0; k < 64 * 256; ++k) {
        framer.feed(chunk.data(), chunk.size());
        ASSERT_EQ(framer.next(packet), iss::PacketFramer::Event::None);
        ASSERT_EQ(framer.pending(), 0u);
    }
    const std::string rest = "#00+" + framed("?");
    framer.feed(rest.data(), rest.size());
    ASSERT_EQ(framer.next(packet), iss::PacketFramer::Event::Packet);
    EXPECT_EQ(packet, "?");
    // A packet of exactly the size announced is taken.
    const std::string largest = framed(std::string(iss::PacketFramer::kMaxPacket, 'b'));
    framer.feed(largest.data(), largest.size());
    ASSERT_EQ(framer.next(packet), iss::PacketFramer::Event::Packet);
    EXPECT_EQ(packet.size(), iss::PacketFramer::kMaxPacket);
}

TEST(GdbPacketFramer, NaksABadChecksumAndResendsOnANakUntilAcksAreOff) {
    iss::PacketFramer framer;
    std::string packet;
    const std::string bytes =
        "$g#00-+$g#6"
        "7";
    framer.feed(bytes.data(), bytes.size());
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::Rejected);
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::Resend);
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::Packet);
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::None);
    framer.set_acks(false);
    framer.feed(bytes.data(), bytes.size());
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::Packet);  // checksum not asked
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::Packet);
    EXPECT_EQ(framer.next(packet), iss::PacketFramer::Event::None);
}

#ifdef ORVANEL_IMAGE_ELF

using boatsim_process::slurp;

// A port nobody listens on now.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

bool gdb_available() {
    return std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0;
}

// boatsim with the image, waiting for gdb on a port of its own.
class GdbServer : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "gdb_server_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        child_.reset();  // killed if still there
        for (const char *name : {"scenario.json", "boatsim.err", "gdb.out"})
            std::remove((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }

    // Starts boatsim and waits (up to 30 s, for a loaded machine) until it listens.
    void start(const std::string &scenario) {
        const std::string scenario_path = dir_ + "/scenario.json";
        std::ofstream(scenario_path) << scenario;
        port_ = free_port();
        child_ = std::make_unique<boatsim_process::Child>(
            std::vector<std::string>{"--image", ORVANEL_IMAGE_ELF, "--scenario", scenario_path,
                                     "--gdb", std::to_string(port_)},
            "/dev/null", err_path());
        ASSERT_TRUE(child_->started());
        const std::string waiting = "waiting for gdb on 127.0.0.1:" + std::to_string(port_);
        for (int k = 0; k < 3000 && slurp(err_path()).find(waiting) == std::string::npos; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(slurp(err_path()).find(waiting), std::string::npos) << slurp(err_path());
    }

    int finish() { return child_->wait(30); }

    std::string err_path() const { return dir_ + "/boatsim.err"; }

    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<boatsim_process::Child> child_;
};

TEST_F(GdbServer, GdbBreaksPrintsStepsThroughTheReceiveInterruptAndRunsToTheEnd) {
    if (!gdb_available())
        GTEST_SKIP() << "gdb-multiarch is not on PATH";
    start(R"({"duration_s": 1, "serial_in": [[0.3, [50]]]})");
    const std::string out_path = dir_ + "/gdb.out";
    const std::string command =
        "timeout 60 gdb-multiarch -batch -nx " ORVANEL_IMAGE_ELF " -ex 'target remote :" +
        std::to_string(port_) +
        "' -ex 'break sendinfoADC' -ex 'continue' -ex 'print angleVentVar' -ex 'bt'"
        " -ex 'delete' -ex 'break USART1_IRQHandler' -ex 'continue' -ex 'stepi'"
        " -ex 'info registers pc' -ex 'stepi' -ex 'info registers pc' -ex 'delete'"
        " -ex 'continue' > " +
        out_path + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string out = slurp(out_path);
    EXPECT_EQ(finish(), 0) << slurp(err_path());

    // Stopped at reset, then at the function, with the loop's global readable.
    EXPECT_NE(out.find("Reset_Handler ()"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, sendinfoADC ()"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$1 = -?\d+\n)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(#1 .* in main \(\))"))) << out;
    // The byte's interrupt, taken in the foreground, stepped an instruction at a time.
    EXPECT_NE(out.find("Breakpoint 2, USART1_IRQHandler ()"), std::string::npos) << out;
    std::smatch m;
    std::vector<std::string> pcs;
    for (std::string rest = out;
         std::regex_search(rest, m, std::regex(R"(pc +0x[0-9a-f]+ +0x[0-9a-f]+ <([^>]+)>)"));
         rest = m.suffix())
        pcs.push_back(m[1]);
    ASSERT_EQ(pcs.size(), 2u) << out;
    EXPECT_EQ(pcs[0].rfind("USART1_IRQHandler()+", 0), 0u) << pcs[0];
    EXPECT_EQ(pcs[1].rfind("USART1_IRQHandler()+", 0), 0u) << pcs[1];
    EXPECT_NE(pcs[0], pcs[1]);
    // The scenario's end ends the session; the run's outputs are those of a whole run.
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
    EXPECT_NE(slurp(err_path()).find("1.000 s simulated"), std::string::npos) << slurp(err_path());
}

// A client that speaks the protocol by hand.
class Client {
  public:
    explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        timeval five{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }

    void send_raw(const std::string &bytes) { send(fd_, bytes.data(), bytes.size(), 0); }
    void send_packet(const std::string &payload) {
        unsigned sum = 0;
        for (char c : payload)
            sum += static_cast<uint8_t>(c);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        send_raw("$" + payload + tail);
    }
    // The next packet's payload, its checksum checked; acks are skipped.
    std::string reply() {
        std::string text;
        char c = 0;
        while (recv(fd_, &c, 1, 0) == 1) {
            text += c;
            const size_t start = text.find('$'), hash = text.find('#', start);
            if (start != std::string::npos && hash != std::string::npos &&
                text.size() == hash + 3) {
                const std::string body = text.substr(start + 1, hash - start - 1);
                unsigned sum = 0;
                for (char b : body)
                    sum += static_cast<uint8_t>(b);
                EXPECT_EQ(std::stoul(text.substr(hash + 1), nullptr, 16), sum & 0xFF) << text;
                send_raw("+");
                return body;
            }
        }
        return "(no reply: " + text + ")";
    }
    std::string ask(const std::string &payload) {
        send_packet(payload);
        return reply();
    }

  private:
    int fd_;
    bool connected_ = false;
};

// The PC in a stop reply, from its little-endian hex.
uint32_t pc_of(const std::string &stop) {
    const size_t at = stop.find("0f:");
    if (at == std::string::npos)
        return 0;
    uint32_t pc = 0;
    for (int k = 3; k >= 0; --k)
        pc = pc << 8 | static_cast<uint32_t>(std::stoul(stop.substr(at + 3 + 2 * k, 2), 0, 16));
    return pc;
}

TEST_F(GdbServer, ListensOnLoopbackOnlyServesOneClientStopsOnCtrlCAndEndsOnKill) {
    start(R"({"duration_s": 100})");
    // The listening socket, as the kernel shows it: 127.0.0.1 (0100007F) and this port.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X 00000000:0000 0A", port_);
    EXPECT_NE(slurp("/proc/net/tcp").find(local), std::string::npos) << slurp("/proc/net/tcp");

    Client gdb(port_);
    ASSERT_TRUE(gdb.connected());
    const iss::Image image = iss::Image::load(ORVANEL_IMAGE_ELF);
    const std::string at_reset = gdb.ask("?");
    EXPECT_EQ(at_reset.substr(0, 3), "T05") << at_reset;
    EXPECT_EQ(pc_of(at_reset), image.symbol("Reset_Handler")->address);
    EXPECT_EQ(gdb.ask("m40013800,4"), "E01");  // the USART's registers are never read
    EXPECT_EQ(Client(port_).connected(), false);

    gdb.send_packet("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gdb.send_raw("\x03");
    const std::string interrupted = gdb.reply();
    EXPECT_EQ(interrupted.substr(0, 3), "T02") << interrupted;
    EXPECT_NE(pc_of(interrupted), pc_of(at_reset));
    EXPECT_EQ(gdb.ask("?"), interrupted);

    gdb.send_packet("k");
    EXPECT_EQ(finish(), 0);
    // Killed long before the scenario's 100 s.
    const std::string err = slurp(err_path());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(([0-9.]+) s simulated)"))) << err;
    EXPECT_LT(std::stod(m[1]), 100.0);
}

// 64 MB after a '$' and never a '#': a nak, a bounded buffer, and the next packet answered.
TEST_F(GdbServer, NaksAnOversizedPacketAndGoesOnServing) {
    start(R"({"duration_s": 1})");
    Client gdb(port_);
    ASSERT_TRUE(gdb.connected());
    EXPECT_EQ(gdb.ask("qSupported").rfind("PacketSize=4000;", 0), 0u);
    const std::string chunk(1 << 20, 'a');
    gdb.send_raw("$");
    for (int k = 0; k < 64; ++k)
        gdb.send_raw(chunk);
    gdb.send_raw("#00");
    EXPECT_EQ(gdb.ask("?").substr(0, 3), "T05");
    gdb.send_packet("k");
    EXPECT_EQ(finish(), 0) << slurp(err_path());
}

// A signal while nobody has attached ends the run at once, with the signal's status.
class GdbWaitingForAClient : public GdbServer, public testing::WithParamInterface<int> {};

TEST_P(GdbWaitingForAClient, EndsOnTheSignalWithinASecond) {
    start(R"({"duration_s": 10})");
    child_->signal(GetParam());
    const int status = child_->wait(1.0);
    EXPECT_EQ(status, 128 + GetParam()) << slurp(err_path());
}

INSTANTIATE_TEST_SUITE_P(Signals, GdbWaitingForAClient, testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return info.param == SIGINT ? "int" : "term"; });

// Any breakpoint, even one never reached, turns on Unicorn's per-instruction hooks; the run
// must stay the same instruction for instruction.
TEST(GdbBreakpoints, ABreakpointNeverReachedChangesNothingOfTheRun) {
    auto run = [](bool with_breakpoint) {
        vchip::Chip chip;
        const UsartRecorder usart1_sent(chip.usart1);
        chip.gpioa.drive(8, true);
        iss::CortexM3 core{chip, iss::Image::load(ORVANEL_IMAGE_ELF)};
        if (with_breakpoint)
            core.set_breakpoint(core.symbol("USART1_IRQHandler")->address);
        const iss::RunResult r = core.run_until(300 * vchip::kMs);
        EXPECT_EQ(r.reason, iss::StopReason::ReachedTime) << r.report;
        return std::make_pair(core.statistics().instructions, usart1_sent.frames.size());
    };
    EXPECT_EQ(run(true), run(false));
}

#endif  // ORVANEL_IMAGE_ELF

TEST(GdbOption, RefusesAPortOutOfRangeAndGdbWithoutTheImage) {
    const std::string err_path = testing::TempDir() + "gdb_option.err";
    const std::vector<std::vector<std::string>> bad = {
        {"--image", BOATSIM_PATH, "--gdb", "0"},
        {"--image", BOATSIM_PATH, "--gdb", "65536"},
        {"--image", BOATSIM_PATH, "--gdb", "port"},
        {"--gdb", "3333"},
    };
    for (const std::vector<std::string> &args : bad)
        EXPECT_EQ(boatsim_process::Child(args, "/dev/null", err_path).wait(10), 2) << args.back();
    std::remove(err_path.c_str());
}

}  // namespace
