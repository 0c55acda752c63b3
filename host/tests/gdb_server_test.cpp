// boatsim --gdb as a user drives it: gdb-multiarch in batch mode against the image, a raw client
// for what gdb does not show plainly (Ctrl-C, the listening address, a second client), and the
// option's checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iss/cortex_m3.h"
#include "recorders.h"
#include "vchip/chip.h"

// Drives boatsim as a child process with a debugger port open, then checks what a debugger sees
// and how the run ends. The GdbServer fixture writes a scenario file, spawns boatsim and polls its
// stderr file until the port is announced. A test may connect only after start(), and finish()
// then collects the exit status that shows how the session closed. Checks that need the firmware
// are compiled only when ORVANEL_IMAGE_ELF is defined, while the option check needs just the
// program.
extern char **environ;

namespace {

// Standard error goes to err_path, the one output the tests read back; input and normal output are
// tied to /dev/null. The arguments are taken by value because argv needs writable character
// pointers that stay valid until posix_spawn returns. The first one must be a path, as posix_spawn
// does not search PATH.
pid_t spawn(std::vector<std::string> args, const std::string &err_path) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    // Truncating drops the text of an earlier run that used the same path, so a search in the file
    // cannot match an old message.
    posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// The exit status, or -1 when the child is still there after `seconds` (it is killed then).
int wait_for_exit(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the deadline is looked at
    // between polls. A limit of 0 seconds therefore amounts to killing and reaping a running
    // child, which is how TearDown uses it.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is reaped, so no zombie is left behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal becomes 128 plus its number, as in a shell: signal 11 gives 139, distinct
    // from a normal exit with 0 and from the -1 of a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#ifdef ORVANEL_IMAGE_ELF

// Copies to the end of the stream without asking for a size, which also suits /proc files, whose
// size reads as 0. A file that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port nobody listens on now.
uint16_t free_port() {
    // The port in the zeroed address stays 0, which asks the kernel to choose one; getsockname
    // then tells which it chose.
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
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The pid is still positive only when a test ended without finish(), for example after a
        // failed assertion.
        if (pid_ > 0)
            wait_for_exit(pid_, 0);
        // rmdir removes only an empty directory, so a file that a test adds there must be added to
        // this list too.
        for (const char *name : {"scenario.json", "boatsim.err", "gdb.out"})
            std::remove((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }

    // Starts boatsim and waits (up to 30 s, for a loaded machine) until it listens.
    void start(const std::string &scenario) {
        const std::string scenario_path = dir_ + "/scenario.json";
        std::ofstream(scenario_path) << scenario;
        port_ = free_port();
        pid_ = spawn({BOATSIM_PATH, "--image", ORVANEL_IMAGE_ELF, "--scenario", scenario_path,
                      "--gdb", std::to_string(port_)},
                     err_path());
        ASSERT_GT(pid_, 0);
        const std::string waiting = "waiting for gdb on 127.0.0.1:" + std::to_string(port_);
        // 3000 polls of 10 ms make up the 30 s.
        for (int k = 0; k < 3000 && slurp(err_path()).find(waiting) == std::string::npos; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(slurp(err_path()).find(waiting), std::string::npos) << slurp(err_path());
    }

    int finish() {
        const int status = wait_for_exit(pid_, 30);
        // The child is reaped by now and its pid may be reused, so TearDown must not signal it.
        pid_ = -1;
        return status;
    }

    std::string err_path() const { return dir_ + "/boatsim.err"; }

    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(GdbServer, GdbBreaksPrintsStepsThroughTheReceiveInterruptAndRunsToTheEnd) {
    if (!gdb_available())
        GTEST_SKIP() << "gdb-multiarch is not on PATH";
    // The byte 50 sent at 0.3 s raises the receive interrupt on which the second breakpoint stops.
    start(R"({"duration_s": 1, "serial_in": [[0.3, [50]]]})");
    const std::string out_path = dir_ + "/gdb.out";
    // gdb runs the -ex commands in order. Each delete clears the breakpoint before the next
    // continue, so that the run does not stop at it again. The timeout turns a hung session into a
    // non-zero status.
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
    // Waiting for the exit first means the stderr file is complete when it is searched below.
    EXPECT_EQ(finish(), 0) << slurp(err_path());

    // Stopped at reset, then at the function, with the loop's global readable.
    EXPECT_NE(out.find("Reset_Handler ()"), std::string::npos) << out;
    EXPECT_NE(out.find("Breakpoint 1, sendinfoADC ()"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$1 = -?\d+\n)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(#1 .* in main \(\))"))) << out;
    // The byte's interrupt, taken in the foreground, stepped an instruction at a time.
    EXPECT_NE(out.find("Breakpoint 2, USART1_IRQHandler ()"), std::string::npos) << out;
    std::smatch m;
    // One entry for each "info registers pc", holding the symbol and offset that gdb prints
    // between angle brackets.
    std::vector<std::string> pcs;
    for (std::string rest = out;
         std::regex_search(rest, m, std::regex(R"(pc +0x[0-9a-f]+ +0x[0-9a-f]+ <([^>]+)>)"));
         rest = m.suffix())
        pcs.push_back(m[1]);
    ASSERT_EQ(pcs.size(), 2u) << out;
    // rfind with position 0 tests for a prefix. The plus sign demands an offset into the handler,
    // so the step has left its first instruction.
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
    // A failed connection is recorded rather than asserted, because one test expects a refusal.
    explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        // Without this limit a silent server would block reply() for good; after 5 s recv fails
        // and the loop there ends.
        timeval five{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }

    void send_raw(const std::string &bytes) { send(fd_, bytes.data(), bytes.size(), 0); }
    // Frames the payload as $payload#xx, where xx is the sum of its bytes modulo 256 in hex: "c"
    // is 0x63 and goes out as "$c#63".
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
            // The packet is complete once two checksum digits follow the hash. In "+$OK#9a" the
            // dollar is at 1 and the hash at 4, so the size must reach 7.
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
        // The text received so far is returned in a form that matches no expected reply, so the
        // failing check shows it.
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
    // Register 15, the PC, has the number 0f in a stop reply.
    const size_t at = stop.find("0f:");
    if (at == std::string::npos)
        return 0;
    uint32_t pc = 0;
    // Bytes are taken from the last to the first: "0f:34120008" gives 0x08001234.
    for (int k = 3; k >= 0; --k)
        pc = pc << 8 | static_cast<uint32_t>(std::stoul(stop.substr(at + 3 + 2 * k, 2), 0, 16));
    return pc;
}

TEST_F(GdbServer, ListensOnLoopbackOnlyServesOneClientStopsOnCtrlCAndEndsOnKill) {
    start(R"({"duration_s": 100})");
    // The listening socket, as the kernel shows it: 127.0.0.1 (0100007F) and this port.
    char local[32];
    // A listening socket has an all-zero peer, and 0A is the kernel's code for the LISTEN state.
    // This is looked up before the client connects, while the server is still waiting.
    std::snprintf(local, sizeof local, "0100007F:%04X 00000000:0000 0A", port_);
    EXPECT_NE(slurp("/proc/net/tcp").find(local), std::string::npos) << slurp("/proc/net/tcp");

    Client gdb(port_);
    ASSERT_TRUE(gdb.connected());
    const iss::Image image = iss::Image::load(ORVANEL_IMAGE_ELF);
    const std::string at_reset = gdb.ask("?");
    EXPECT_EQ(at_reset.substr(0, 3), "T05") << at_reset;
    EXPECT_EQ(pc_of(at_reset), image.symbol("Reset_Handler")->address);
    EXPECT_EQ(gdb.ask("m40013800,4"), "E01");  // the USART's registers are never read
    // The kernel completes a handshake for any listening socket by itself, so a refusal shows that
    // the server no longer listens while it serves the first client.
    EXPECT_EQ(Client(port_).connected(), false);

    // A continue is answered only when the core stops, so no reply is awaited here.
    gdb.send_packet("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Ctrl-C is a bare byte 3 outside the packet framing.
    gdb.send_raw("\x03");
    const std::string interrupted = gdb.reply();
    // Signal 2 is SIGINT, whereas the stop at reset reported 5, SIGTRAP.
    EXPECT_EQ(interrupted.substr(0, 3), "T02") << interrupted;
    EXPECT_NE(pc_of(interrupted), pc_of(at_reset));
    // Asking again must repeat the same stop, PC included: the core stands still between commands.
    EXPECT_EQ(gdb.ask("?"), interrupted);

    gdb.send_packet("k");
    EXPECT_EQ(finish(), 0);
    // Killed long before the scenario's 100 s.
    const std::string err = slurp(err_path());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(([0-9.]+) s simulated)"))) << err;
    EXPECT_LT(std::stod(m[1]), 100.0);
}

// Any breakpoint, even one never reached, turns on Unicorn's per-instruction hooks; the run
// must stay the same instruction for instruction.
TEST(GdbBreakpoints, ABreakpointNeverReachedChangesNothingOfTheRun) {
    auto run = [](bool with_breakpoint) {
        vchip::Chip chip;
        const UsartRecorder usart1_sent(chip.usart1);
        // PA8 is the index line of the wind vane, and LocaliserZero returns at once while it is
        // high.
        chip.gpioa.drive(8, true);
        iss::CortexM3 core{chip, iss::Image::load(ORVANEL_IMAGE_ELF)};
        if (with_breakpoint)
            core.set_breakpoint(core.symbol("USART1_IRQHandler")->address);
        const iss::RunResult r = core.run_until(300 * vchip::kMs);
        // Ending at the time limit also confirms that the breakpoint was not hit.
        EXPECT_EQ(r.reason, iss::StopReason::ReachedTime) << r.report;
        return std::make_pair(core.statistics().instructions, usart1_sent.frames.size());
    };
    EXPECT_EQ(run(true), run(false));
}

#endif  // ORVANEL_IMAGE_ELF

TEST(GdbOption, RefusesAPortOutOfRangeAndGdbWithoutTheImage) {
    const std::string err_path = testing::TempDir() + "gdb_option.err";
    // The first three rows name an existing file as the image, leaving the port as the fault: 0
    // and 65536 lie just outside 1 to 65535. The last has a valid port but no image.
    const std::vector<std::vector<std::string>> bad = {
        {"--image", BOATSIM_PATH, "--gdb", "0"},
        {"--image", BOATSIM_PATH, "--gdb", "65536"},
        {"--image", BOATSIM_PATH, "--gdb", "port"},
        {"--gdb", "3333"},
    };
    for (std::vector<std::string> args : bad) {
        args.insert(args.begin(), BOATSIM_PATH);
        // A boatsim that accepted the options and kept running would be killed after 10 s and give
        // -1, not 2.
        EXPECT_EQ(wait_for_exit(spawn(args, err_path), 10), 2) << args.back();
    }
    std::remove(err_path.c_str());
}

}  // namespace
