// boatsim on a terminal and at its edges: the progress line rewritten in place, messages that
// start a line of their own, errors that say "boatsim:" and what was meant, --version, a
// scenario on standard input, and --serve keeping its address in view.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boatsim_process.h"
#include "elf_builder.h"
#include "sha256.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using boatsim_process::slurp;

struct Ran {
    int status;       // 128 + signal for one that ended it; -1: killed at the deadline
    std::string out;  // stdout, or everything the terminal got when stdout was on it
    std::string err;  // stderr, or everything the terminal got
};

// Where the child's stderr goes: a file, a terminal, or the same terminal as its stdout.
enum class Stderr { File, Terminal, TerminalWithStdout };

class BoatsimTerminal : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("boatsim_terminal_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    // Runs boatsim with `args` and `input` on stdin. `stop_when`: once the terminal (or stderr)
    // shows this much of it, or once `stop_after_s` have passed, SIGINT. `watch` sees what was
    // shown so far, as it comes. Killed past 60 s.
    Ran run(std::vector<std::string> args, Stderr where = Stderr::File,
            const std::string &input = "", const std::string &stop_when = "",
            double stop_after_s = 0,
            const std::function<void(const std::string &)> &watch = nullptr) {
        std::ofstream(path("stdin"), std::ios::binary) << input;
        int master = -1, slave = -1;
        if (where != Stderr::File) {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(master, 0);
            grantpt(master);
            unlockpt(master);
            slave = open(ptsname(master), O_RDWR | O_NOCTTY);
            termios t{};
            tcgetattr(slave, &t);
            t.c_oflag &= ~OPOST;  // the bytes as written: no \n made \r\n
            tcsetattr(slave, TCSANOW, &t);
        }
        args.insert(args.begin(), BOATSIM_PATH);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(open(path("stdin").c_str(), O_RDONLY), 0);
            if (where == Stderr::TerminalWithStdout)
                dup2(slave, 1);
            else
                dup2(open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            if (where == Stderr::File)
                dup2(open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            else
                dup2(slave, 2);
            execv(BOATSIM_PATH, argv.data());
            _exit(127);
        }
        if (slave >= 0)
            close(slave);
        std::string shown;
        const auto start = Clock::now();
        bool stopped = false;
        int status = 0;
        for (;;) {
            if (master >= 0) {
                char buffer[4096];
                const ssize_t n = read_within(master, buffer, sizeof buffer);
                if (n > 0)
                    shown.append(buffer, static_cast<size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                shown = slurp(path("stderr"));
            }
            if (watch)
                watch(shown);
            const bool due = (!stop_when.empty() && matches(shown, stop_when)) ||
                             (stop_after_s > 0 &&
                              Clock::now() - start > std::chrono::duration<double>(stop_after_s));
            if (due && !stopped) {
                kill(pid, SIGINT);
                stopped = true;
            }
            // Reaped once only: what the terminal still holds is read before leaving, since a
            // second waitpid would find no child and the loop would wait out its deadline.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                if (master >= 0)
                    drain(master, shown);
                break;
            }
            if (Clock::now() - start > std::chrono::seconds(60)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
        }
        if (master >= 0)
            close(master);
        Ran r{status < 0          ? -1
              : WIFEXITED(status) ? WEXITSTATUS(status)
                                  : 128 + WTERMSIG(status),
              where == Stderr::TerminalWithStdout ? shown : slurp(path("stdout")),
              where == Stderr::File ? slurp(path("stderr")) : shown};
        return r;
    }

    // How many times the pattern stands in the text.
    static size_t count(const std::string &text, const std::string &pattern) {
        const std::regex re(pattern);
        return static_cast<size_t>(
            std::distance(std::sregex_iterator(text.begin(), text.end(), re), {}));
    }
    static bool matches(const std::string &text, const std::string &pattern) {
        return std::regex_search(text, std::regex(pattern));
    }

  private:
    static ssize_t read_within(int fd, char *buffer, size_t size) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval wait{0, 5000};
        if (select(fd + 1, &set, nullptr, nullptr, &wait) <= 0)
            return 0;
        return read(fd, buffer, size);
    }
    // What the terminal still holds once the child has gone: read until it is empty and quiet.
    static void drain(int fd, std::string &shown) {
        char buffer[4096];
        for (ssize_t n; (n = read_within(fd, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, static_cast<size_t>(n));
    }

    fs::path dir_;
};

constexpr const char *kProgress =
    "\rboatsim: [0-9.]+ s of 1000000\\.0 s simulated, [0-9]+x real "
    "time\x1b\\[K";

TEST_F(BoatsimTerminal, ProgressRewritesOneLineAndTheSummaryWipesItAfterCtrlC) {
    const std::string twice = std::string(kProgress) + ".*" + kProgress;
    const Ran r = run({"--duration", "1e6"}, Stderr::Terminal, "", twice);
    EXPECT_EQ(r.status, 130) << r.err;
    // No progress line ends with a line feed: the only one is the summary's.
    EXPECT_GE(count(r.err, kProgress), 2u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(matches(r.err, "\x1b\\[K\r\x1b\\[Kboatsim: stopped early: [^\r]*\n$")) << r.err;
    EXPECT_NE(r.out.find("bonjour bateau"), std::string::npos);
}

TEST_F(BoatsimTerminal, NoProgressWhereStderrIsNoTerminal) {
    // Long enough for a terminal to have been shown the progress a few times.
    const Ran r = run({"--duration", "1e6"}, Stderr::File, "", "", 1.0);
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(matches(r.err, "^boatsim: stopped early: [^\r\n\x1b]*\n$")) << r.err;
}

TEST_F(BoatsimTerminal, TheSummaryStartsALineOfItsOwnAfterTheBoatsBytes) {
    // The boat's bytes and the messages on one terminal: the stop comes mid-line or between
    // lines, and either way the summary stands at the start of a line.
    for (int k = 0; k < 3; ++k) {
        const Ran r = run({"--duration", "1e6"}, Stderr::TerminalWithStdout, "",
                          "(Tension de la pile : 12V\r\n){" + std::to_string(3 + k) + "}");
        EXPECT_EQ(r.status, 130);
        const size_t at = r.out.find("boatsim: stopped early");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string before = r.out.substr(0, at);
        EXPECT_TRUE(matches(before, "(\n|\r\x1b\\[K)$")) << before.substr(before.size() - 40);
    }
}

struct MistypedCase {
    std::vector<std::string> args;
    std::string said;
};

TEST_F(BoatsimTerminal, EveryErrorSaysBoatsimAndAMistypedOptionItsNearest) {
    const std::string see = "boatsim: see boatsim --help\n";
    const std::string see_campaign = "boatsim: see boatsim campaign --help\n";
    const MistypedCase cases[] = {
        {{"--sed", "3"}, "boatsim: --sed: no such option; did you mean --seed?\n" + see},
        {{"--duratoin=3"}, "boatsim: --duratoin: no such option; did you mean --duration?\n" + see},
        {{"--serv", "0"}, "boatsim: --serv: no such option; did you mean --serve?\n" + see},
        {{"campain"}, "boatsim: campain: not expected; did you mean campaign?\n" + see},
        {{"--bogus"}, "boatsim: --bogus: no such option\n" + see},
        {{"campaign", "--rnus", "3", "--out", path("c")},
         "boatsim: --rnus: no such option of campaign; did you mean --runs?\n" + see_campaign},
        {{"--gdb", "5"}, "boatsim: --gdb requires --image\n" + see},
        {{"--seed", "x"},
         "boatsim: --seed: expected a whole number from 0 to 2^64 - 1, got \"x\"\n" + see},
        {{"campaign"}, "boatsim: --out is required\n" + see_campaign},
    };
    for (const MistypedCase &c : cases) {
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.said) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(path("c")));
}

// The firmware's sources as the build digests them: each file's path below the tree and its
// digest, in path order.
std::string sources_id() {
    const fs::path root = fs::path(ORVANEL_SCENARIOS_DIR).parent_path();
    std::vector<std::string> files;
    for (const char *dir : {"Application", "Services", "Pilotes", "MyDrivers", "RTE"}) {
        for (const auto &e : fs::recursive_directory_iterator(root / dir)) {
            if (e.is_regular_file())
                files.push_back(fs::relative(e.path(), root).string());
        }
    }
    std::sort(files.begin(), files.end());
    std::string listing;
    for (const std::string &f : files)
        listing += f + " " + boatsim::sha256_hex(slurp(root / f)) + "\n";
    return boatsim::sha256_hex(listing);
}

// A 32-bit ELF with a note section: the GNU build id, or a note of another kind.
std::string elf_with_note(uint32_t type, const std::string &id) {
    std::vector<uint8_t> bytes =
        elf_builder::Elf{{elf_builder::vector_table_and_loop()}, {}}.bytes();
    std::string elf(bytes.begin(), bytes.end());
    std::string note(12, '\0');
    const uint32_t header[3] = {4, static_cast<uint32_t>(id.size()), type};
    std::memcpy(note.data(), header, sizeof header);
    note += std::string("GNU\0", 4) + id;
    while (note.size() % 4)
        note += '\0';
    const uint32_t note_at = static_cast<uint32_t>(elf.size());
    elf += note;
    // The section headers again, with the note's appended.
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    std::string sections = elf.substr(eh.e_shoff, eh.e_shnum * sizeof(Elf32_Shdr));
    Elf32_Shdr sh{};
    sh.sh_type = SHT_NOTE;
    sh.sh_offset = note_at;
    sh.sh_size = static_cast<uint32_t>(note.size());
    sections.append(reinterpret_cast<const char *>(&sh), sizeof sh);
    eh.e_shoff = static_cast<uint32_t>(elf.size());
    eh.e_shnum = static_cast<uint16_t>(eh.e_shnum + 1);
    elf += sections;
    std::memcpy(elf.data(), &eh, sizeof eh);
    return elf;
}

TEST_F(BoatsimTerminal, VersionNamesTheFirmwareItRuns) {
    const Ran host = run({"--version"});
    EXPECT_EQ(host.status, 0) << host.err;
    const std::string first =
        "boatsim " BOATSIM_VERSION "\nfirmware (host build): sources sha256 " + sources_id() + "\n";
    EXPECT_EQ(host.out, first);

    std::ofstream(path("id.elf"), std::ios::binary)
        << elf_with_note(3, std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8));
    const std::string other = elf_with_note(1, "not an id");
    std::ofstream(path("other.elf"), std::ios::binary) << other;
    const struct {
        std::string image, said;
    } images[] = {
        {path("id.elf"), "build id 0123456789abcdef"},
        {path("other.elf"), "sha256 " + boatsim::sha256_hex(other)},
    };
    for (const auto &c : images) {
        const Ran r = run({"--version", "--image", c.image});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, first + "firmware (image " + c.image + "): " + c.said + "\n");
    }
    const Ran missing = run({"--version", "--image", path("none.elf")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "boatsim: " + path("none.elf") + ": cannot be read as an image\n");
}

TEST(Sha256, MatchesTheStandardsVectors) {
    const struct {
        std::string text, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(boatsim::sha256_hex(c.text), c.digest) << c.text.size() << " bytes";
}

TEST_F(BoatsimTerminal, ScenarioFromStandardInputRunsAsFromAFile) {
    const std::string scenario =
        "{\"duration_s\": 3, \"vane_deg\": [[0, 0], [3, 170]], \"serial_in\": [[1.5, [40]]]}";
    std::ofstream(path("s.json")) << scenario;
    const Ran file = run({"--scenario", path("s.json"), "--trace", path("file.csv")});
    const Ran piped =
        run({"--scenario", "-", "--trace", path("piped.csv")}, Stderr::File, scenario);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, file.out);
    EXPECT_EQ(slurp(path("piped.csv")), slurp(path("file.csv")));

    const struct {
        std::string input, said;
    } bad[] = {
        {"{\"duration_s\": \"x\"}",
         "boatsim: <stdin>: at /duration_s: expected a duration in seconds above 0 and at most "
         "1e6\n"},
        {"", "boatsim: <stdin>: not valid JSON"},
    };
    for (const auto &c : bad) {
        const Ran r = run({"--scenario", "-"}, Stderr::File, c.input);
        EXPECT_EQ(r.status, 2) << c.input;
        EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(BoatsimTerminal, ServeShowsItsAddressLastAndTheLinkOnlyWhenAsked) {
    // An image without the firmware's symbols: with a trace asked for, the start says which
    // columns stay empty, before the address.
    elf_builder::write(path("bare.elf"),
                       elf_builder::Elf{{elf_builder::vector_table_and_loop()}, {}}.bytes());
    const Ran r = run({"--serve", "0", "--image", path("bare.elf"), "--trace", path("t.csv")},
                      Stderr::File, "", "live view on http://127\\.0\\.0\\.1:[1-9][0-9]*/\n");
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(matches(r.err,
                        "^boatsim: the image has no symbol for [^\n]*\n"
                        "boatsim: live view on http://127\\.0\\.0\\.1:[1-9][0-9]*/\n"
                        "boatsim: stopped early: "))
        << r.err;

    // The boat's own firmware, sailing as fast as it goes: what it sends stays off stdout
    // unless asked for.
    for (bool echo : {false, true}) {
        std::vector<std::string> args = {"--serve", "0", "--speed", "max"};
        if (echo)
            args.push_back("--echo-link");
        const Ran live = run(args, Stderr::File, "", "", 0.5);
        EXPECT_EQ(live.status, 130) << live.err;
        EXPECT_EQ(live.out.find("bonjour bateau\r\nTension de la pile : "),
                  echo ? 0 : std::string::npos)
            << live.out.substr(0, 100);
    }
}

// Asks the live view on `port` for a reset, as the page's button does: one masked text frame on
// its WebSocket.
void reset_live_view(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string upgrade =
        "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        answer.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 101");
    const std::string text = R"({"type":"reset"})";
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size())};
    frame.append(mask, 4);
    for (size_t k = 0; k < text.size(); ++k)
        frame += static_cast<char>(text[k] ^ mask[k % 4]);
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(fd);
}

TEST_F(BoatsimTerminal, AResetFromTheLiveViewSailsTheScenarioReadFromStandardInputAgain) {
    const std::string scenario = "{\"duration_s\": 5, \"vane_deg\": [[0, 0], [5, 90]]}";
    const std::regex url("live view on http://127\\.0\\.0\\.1:([0-9]+)/\n");
    bool reset = false;
    const Ran r = run({"--serve", "0", "--scenario", "-"}, Stderr::File, scenario,
                      "from power-on again\n[^]*live view on", 0, [&](const std::string &err) {
                          std::smatch m;
                          if (!reset && std::regex_search(err, m, url)) {
                              reset_live_view(std::stoi(m[1]));
                              reset = true;
                          }
                      });
    EXPECT_TRUE(reset) << r.err;
    EXPECT_EQ(r.status, 130) << r.err;
    // The same port again, after the reset, and no error on the way.
    std::smatch first;
    ASSERT_TRUE(std::regex_search(r.err, first, url)) << r.err;
    EXPECT_EQ(count(r.err, "live view on http://127\\.0\\.0\\.1:" + first[1].str() + "/\n"), 2u)
        << r.err;
    EXPECT_FALSE(matches(r.err, "<stdin>")) << r.err;
}

}  // namespace
