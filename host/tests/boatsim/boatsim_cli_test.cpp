// The boatsim program as a user runs it: its exit status, its streams and its files.
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elf_builder.h"

// Runs the boatsim program, or checked_run, as a child process and judges it from outside: by exit
// status, by the text on its two streams and by the files it leaves. The fixture gives a test its
// own temporary directory, where the test writes scenarios and small ELF images; run() then spawns
// the program, waits for it and hands back a Result. Messages are matched by pieces or by prefix,
// and the directory listing shows whether a refused run left something behind. Tests that need the
// probe or firmware images are compiled in only when the build names their paths.
extern char **environ;

namespace {

// What a finished child left: its exit code, or -1 if it did not exit by itself (killed by a
// signal, say), and the full text of its stdout and stderr.
struct Result {
    int status;
    std::string out, err;
};

// Reads to end of file in binary, so that carriage returns survive for the checks. A file that
// cannot be opened gives an empty string, the same as an empty file; a test that must tell them
// apart looks at files() as well. On a FIFO it returns once the writers have closed.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at newlines only, so a carriage return stays on its line. A final newline adds no empty
// line: "a\nb" and "a\nb\n" both give two lines, and empty text gives none. The row counts below
// rely on this.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Fixture that owns the temporary directory and the choice of program. The directory is kept flat:
// tests add files, links and at most empty subdirectories, which is all that TearDown can clear.
class BoatsimCli : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "boatsim_cli_XXXXXX";
        // mkdtemp replaces the six X's inside the string itself, so pattern holds the real
        // directory name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // std::remove unlinks files, links and FIFOs and also removes an empty directory such as
        // "sub". It does not descend, so anything put inside a subdirectory would keep both it and
        // the rmdir below from succeeding.
        for (const std::string &name : files())
            std::remove(path(name).c_str());
        rmdir(dir_.c_str());
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Names in the directory, sorted because readdir promises no order and the tests compare whole
    // lists. Links and subdirectories are listed like files.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.c_str());
        while (dirent *e = readdir(d)) {
            // Drops "." and "..", and with them any other name that starts with a dot.
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs boatsim with `args`; `path_env` replaces PATH when given.
    Result run(std::vector<std::string> args, const char *path_env = nullptr,
               const char *stdin_path = "/dev/null") {
        // args is taken by value, so the program's path can be put in front as argv[0] without
        // touching the caller's list.
        args.insert(args.begin(), program_);
        std::vector<char *> argv;
        // The pointers lead into the strings of args, which must not be changed from here until
        // the spawn.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char **e = environ; *e; ++e) {
            // rfind with position 0 can match only at the start, so this is a prefix test:
            // "PATH=/bin" is dropped when a replacement is given, while "MANPATH=/x" is kept. With
            // no replacement the environment passes through whole.
            if (path_env == nullptr || std::string(*e).rfind("PATH=", 0) != 0)
                env_text.push_back(*e);
        }
        if (path_env)
            env_text.push_back(std::string("PATH=") + path_env);
        std::vector<char *> env;
        // Done in a second loop, once env_text has stopped growing: a push_back that reallocates
        // moves the strings and would leave earlier pointers dangling.
        for (std::string &e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);

        // These lie beside the directory, not in it, so that files() lists only what the program
        // itself made there. Plain files also let the child write any amount with nobody reading
        // meanwhile, where a full pipe would block it.
        const std::string out = dir_ + ".out", err = dir_ + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // By default stdin is /dev/null, so a child that reads it sees end of file at once instead
        // of waiting on the terminal of the test run.
        posix_spawn_file_actions_addopen(&actions, 0, stdin_path, O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid;
        // posix_spawn takes the program as a path and does not search PATH, so a test can replace
        // PATH for the child and still have it start.
        EXPECT_EQ(posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), env.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The wait must come before the streams are read back: only then has the child finished
        // writing them.
        waitpid(pid, &status, 0);
        // A crash gives -1, which no test expects, so it cannot pass for one of the program's own
        // error statuses.
        Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
        std::remove(out.c_str());
        std::remove(err.c_str());
        return r;
    }

    std::string dir_;
    std::string program_ = BOATSIM_PATH;  // or checked_run, which shares the output checks
};

// Every case must exit with 2, print nothing on stdout, name the fault on stderr and leave the
// directory as it was. The cases cover scenario contents, option values, and output paths that
// cannot be used.
TEST_F(BoatsimCli, BadInputIsNamedExitsWithTwoAndLeavesNoFile) {
    {
        // The unnamed streams are destroyed at the end of their statements, which closes the files
        // before the first run. The bad value is the second item of the second pair; counted from
        // zero, that is the /heel_deg/1/1 looked for below.
        std::ofstream(path("bad.json"))
            << "{\n  \"duration_s\": 1,\n  \"heel_deg\": [[0, 0], [1, \"x\"]]\n}\n";
        // 2000 is a well-formed number outside the accepted range of 0 to 1000, so this tests the
        // range check and not the parser.
        std::ofstream(path("slow.json")) << "{\"crystal_startup_ms\": 2000}\n";
        // Written with a hyphen, where the accepted word has an underscore; the message must list
        // the words that are accepted.
        std::ofstream(path("wired.json")) << "{\"index_output\": \"open-collector\"}\n";
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;  // pieces of the message
    };
    // The numeric cases differ in kind: "soon" is no number, while 1e-300 and 1e300 parse but lie
    // outside the range the message must state. In the last case bad.json is a regular file used
    // as a directory, hence "not a directory" where no-such-dir gives "no such directory".
    const Case cases[] = {
        {{"--scenario", path("bad.json")}, {path("bad.json"), "/heel_deg/1/1", "expected"}},
        {{"--scenario", path("slow.json")},
         {path("slow.json"), "/crystal_startup_ms", "from 0 to 1000"}},
        {{"--scenario", path("wired.json")},
         {path("wired.json"), "/index_output", "\"open_collector\" or \"push_pull\""}},
        {{"--scenario", path("missing.json")}, {path("missing.json")}},
        {{"--duration", "-1"}, {"--duration"}},
        {{"--sample-ms", "soon"}, {"--sample-ms"}},
        {{"--sample-ms", "1e-300"}, {"--sample-ms", "from 0.001 to 1e9"}},
        {{"--duration", "1e300"}, {"--duration", "at most 1e6"}},
        {{"--seed", "-1"}, {"--seed"}},
        {{"--bench", "--vcd", path("b.vcd")}, {"--bench"}},
        {{"--trace", path("no-such-dir/t.csv")},
         {"--trace", path("no-such-dir/t.csv"), "no such directory"}},
        {{"--vcd", dir_}, {"--vcd", dir_, "is a directory"}},
        {{"--trace", path("same"), "--vcd", path("same")}, {path("same"), "named for two outputs"}},
        {{"--serial-log", dir_ + "/"}, {"--serial-log", "is a directory"}},
        {{"--trace", path("bad.json/t.csv")}, {"not a directory"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // Adds whichever of the three outputs the case does not name, as out--trace, out--vcd or
        // out--serial-log. A refusal that comes after some output was already created then shows
        // up in the listing below.
        for (const char *output : {"--trace", "--vcd", "--serial-log"}) {
            if (std::find(args.begin(), args.end(), output) == args.end()) {
                args.push_back(output);
                args.push_back(path(std::string("out") + output));
            }
        }
        const Result r = run(args);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
        for (const std::string &piece : c.said) {
            EXPECT_NE(r.err.find(piece), std::string::npos) << shown << " said: " << r.err;
        }
        // Only the three inputs may remain: no output, and no temporary file with a visible name.
        EXPECT_EQ(files(), (std::vector<std::string>{"bad.json", "slow.json", "wired.json"}))
            << shown;
    }
}

// One file by two spellings, through a link, or an output over what the run reads: refused with
// both options named before the run, on both builds, and nothing written or replaced.
TEST_F(BoatsimCli, OutputsThatShareAFileOrOverwriteAnInputAreRefusedBeforeTheRun) {
    std::ofstream(path("s.json")) << "{\"duration_s\": 0.01}\n";
    std::ofstream(path("old.csv")) << "kept\n";
    elf_builder::write(path("good.elf"),
                       elf_builder::Elf{{elf_builder::vector_table_and_loop()}, {}}.bytes());
    // A hard link is a second name for the same file, with nothing in either path to show it, so
    // comparing the spelled or resolved paths would not find this clash.
    ASSERT_EQ(link(path("old.csv").c_str(), path("hard.csv").c_str()), 0);
    // A relative target is resolved from the link's own directory, so writing through dangling.csv
    // would create o.csv there. The clash has to be found while neither name leads to an existing
    // file.
    ASSERT_EQ(symlink("o.csv", path("dangling.csv").c_str()), 0);  // to a file not yet made
    ASSERT_EQ(symlink(path("old.csv").c_str(), path("soft.csv").c_str()), 0);
    // The directory must exist for "sub/../o.csv" to resolve at all.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    // Taken after all the setup and before the first run, since the runs are compared with this
    // list.
    const std::vector<std::string> before = files();
    struct Case {
        std::vector<std::string> args;
        const char *first, *second;  // the options named
        // A null pointer stands for s.json, whose full path is known only once the test has its
        // directory.
        const char *stdin_path = "/dev/null";
    };
    // The pairs reach one file by a "." or ".." in the path, by a symbolic or a hard link, or by
    // naming an input as an output. In the last case the scenario comes through stdin, which is
    // opened on s.json, so the serial log would overwrite a file that no option names.
    const Case cases[] = {
        {{"--trace", path("o.csv"), "--vcd", dir_ + "/./o.csv"}, "--trace", "--vcd"},
        {{"--trace", path("o.csv"), "--serial-log", path("sub/../o.csv")},
         "--trace",
         "--serial-log"},
        {{"--vcd", path("dangling.csv"), "--trace", path("o.csv")}, "--vcd", "--trace"},
        {{"--trace", path("old.csv"), "--vcd", path("hard.csv")}, "--trace", "--vcd"},
        {{"--serial-log", path("soft.csv"), "--plot", path("old.csv")}, "--serial-log", "--plot"},
        {{"--scenario", path("s.json"), "--trace", path("sub/../s.json")}, "--scenario", "--trace"},
        {{"--vcd", path("good.elf"), "--image", path("good.elf")}, "--image", "--vcd"},
        {{"--scenario", "-", "--serial-log", path("s.json")},
         "--scenario -",
         "--serial-log",
         nullptr},
    };
    for (const Case &c : cases) {
        // Each case runs once as given and once with an image added; a case that brings its own
        // --image keeps it and is simply run twice.
        for (const bool image : {false, true}) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--duration", "0.01"});
            if (image && std::find(args.begin(), args.end(), "--image") == args.end())
                args.insert(args.end(), {"--image", path("good.elf")});
            const std::string stdin_path = c.stdin_path ? c.stdin_path : path("s.json");
            const Result r = run(args, nullptr, stdin_path.c_str());
            const std::string shown = testing::PrintToString(args);
            EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
            // One line only: the refusal is not followed by a run summary or a second message.
            EXPECT_EQ(lines_of(r.err).size(), 1u) << shown << " said: " << r.err;
            for (const char *option : {c.first, c.second})
                EXPECT_NE(r.err.find(option), std::string::npos) << shown << " said: " << r.err;
            // A run would have put the boat's bytes on stdout, so empty output helps show that the
            // refusal came first.
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_EQ(files(), before) << shown;
            // Several links lead to old.csv, so its contents are checked as well as the listing:
            // an overwritten file would still have the same name.
            EXPECT_EQ(slurp(path("old.csv")), "kept\n") << shown;
            EXPECT_EQ(slurp(path("s.json")), "{\"duration_s\": 0.01}\n") << shown;
        }
    }
}

// checked_run's --link is held to the same: never over the scenario or the image it reads.
TEST_F(BoatsimCli, CheckedRunsLinkIsNeverWhatItReads) {
    // Everything else in run() stays the same; only the program to spawn changes.
    program_ = std::string(CHECKED_RUN_DIR) + "/checked_run";
    const std::string scenario = "{\"duration_s\": 0.01}\n";
    std::ofstream(path("s.json")) << scenario;
    const std::vector<uint8_t> elf =
        elf_builder::Elf{{elf_builder::vector_table_and_loop()}, {}}.bytes();
    elf_builder::write(path("good.elf"), elf);
    const std::vector<std::string> cases[] = {
        {"--link", path("sub/../s.json")},
        {"--image", path("good.elf"), "--link", dir_ + "/./good.elf"},
    };
    // As above, "sub/.." resolves only if sub exists, so it is made before the first run.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    for (const std::vector<std::string> &link : cases) {
        // Both cases read s.json as their scenario. The first aims --link at that file through
        // "sub/..", the second at the image through "/./".
        std::vector<std::string> args = {"--scenario", path("s.json")};
        args.insert(args.end(), link.begin(), link.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << "\n" << r.err;
        EXPECT_NE(r.err.find("--link"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(path("s.json")), scenario);
        const std::string kept = slurp(path("good.elf"));
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), elf.begin(), elf.end()));
    }
}

// checked_run's --link written on a full disk, or to where no file can be made, is an error
// that names it, never a run that passes with its link lost.
TEST_F(BoatsimCli, CheckedRunsLinkThatCannotBeWrittenIsAnError) {
    program_ = std::string(CHECKED_RUN_DIR) + "/checked_run";
    std::ofstream(path("s.json")) << "{\"duration_s\": 0.5}\n";
    struct Case {
        std::string link;
        int status;
        std::string said;
    };
    // /dev/full opens like any device but refuses every write for lack of space, so that failure
    // shows only when writing, with status 3. The missing directory "none" already fails at
    // opening, with status 2. The last case shows that the same command succeeds with a usable
    // path.
    const Case cases[] = {
        {"/dev/full", 3, "--link /dev/full: writing failed"},
        {path("none/l.bin"), 2, "--link " + path("none/l.bin") + ": cannot be written"},
        {path("l.bin"), 0, ""},
    };
    for (const Case &c : cases) {
        const Result r = run({"--scenario", path("s.json"), "--link", c.link});
        EXPECT_EQ(r.status, c.status) << c.link << "\n" << r.err;
        // An empty piece is found at position 0 of any text, so the successful case places no
        // demand on stderr here.
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.link << " said: " << r.err;
    }
    // The good one holds what the boat sent: its start-up line at least.
    EXPECT_FALSE(slurp(path("l.bin")).empty());
}

#ifdef ORVANEL_PROBES_DIR
// An image that asks for bytes in SRAM at load, which no flasher writes: the run says so first,
// naming the segment's sections, and goes on without them.
TEST_F(BoatsimCli, SegmentsForSramAreWarnedOfAtLoad) {
    const std::string image = std::string(ORVANEL_PROBES_DIR) + "/probe_sram.elf";
    const Result r = run({"--image", image, "--duration", "0.05"});
    const std::string warning = "boatsim: warning: " + image +
                                ": the segment of 8 bytes at 0x20000000 (.data, .ramcode) is "
                                "loaded into SRAM, which a flasher does not write";
    // Position 0 makes this a prefix test: the warning must come before everything else on stderr.
    EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
    // The search starts at 1, past the beginning of the warning just matched, so only a second
    // copy could be found.
    EXPECT_EQ(r.err.find(warning, 1), std::string::npos) << "once";
}
#endif

TEST_F(BoatsimCli, TraceHasItsHeaderAndOneRowPerSampleFromZero) {
    const Result r =
        run({"--duration", "0.5", "--sample-ms", "20", "--trace", path("t.csv"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "--quiet must silence stderr";
    const std::vector<std::string> lines = lines_of(slurp(path("t.csv")));
    // 0.5 s at 20 ms is 25 steps, and the sample at time zero makes 26 rows, after one header
    // line.
    ASSERT_EQ(lines.size(), 1u + 26u);  // samples at 0, 0.02, ..., 0.5
    // The header is compared whole, so adding, renaming or reordering a column breaks this test.
    // Tests further down also pick columns by their position.
    EXPECT_EQ(lines[0],
              "t_s,vane_deg,tim2_cnt,wind_deg,sail_deg,moy,servo_pulse_ms,servo_period_ms,"
              "heel_deg,accel_z,motor_dir,motor_duty_pct,motor_freq_hz,battery_v,tx_bytes");
    EXPECT_EQ(lines[1].rfind("0.000000,", 0), 0u) << lines[1];
    EXPECT_EQ(lines.back().rfind("0.500000,", 0), 0u) << lines.back();
    for (size_t k = 1; k < lines.size(); ++k) {
        // Fifteen columns take fourteen commas, in data rows just as in the header.
        EXPECT_EQ(std::count(lines[k].begin(), lines[k].end(), ','), 14) << lines[k];
    }
}

TEST_F(BoatsimCli, VcdDeclaresTheTwelvePinsAndKeepsTimeInOrder) {
    const Result r = run({"--duration", "0.6", "--vcd", path("w.vcd"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string vcd = slurp(path("w.vcd"));
    EXPECT_NE(vcd.find("$timescale 1ns $end"), std::string::npos);
    for (const char *pin :
         {"PA0", "PA1", "PA8", "PB8", "PB0", "PB5", "PA9", "PA10", "PA4", "PA5", "PA6", "PA7"}) {
        // The space before and the " $end" after pin down the whole name: the search for PA1
        // cannot be satisfied by PA10.
        EXPECT_NE(vcd.find(std::string(" ") + pin + " $end"), std::string::npos) << pin;
    }
    size_t wires = 0;
    // Counts every one-bit wire, resuming one character past the last hit. Together with the names
    // above, a count of twelve means no wire is declared beyond the listed pins.
    for (size_t at = vcd.find("$var wire 1 "); at != std::string::npos;
         at = vcd.find("$var wire 1 ", at + 1)) {
        ++wires;
    }
    EXPECT_EQ(wires, 12u);
    long long last = -1, stamps = 0;
    // Starts at the first "$end" line after $dumpvars, so the header and the block of initial
    // values are skipped and only the changes that follow are examined.
    for (const std::string &line :
         lines_of(vcd.substr(vcd.find("$end\n", vcd.find("$dumpvars"))))) {
        if (line[0] != '#')
            continue;
        const long long t = std::stoll(line.substr(1));
        // Strictly greater: changes at the same nanosecond must share one stamp, and a repeated
        // stamp fails as surely as one that goes back. ASSERT stops at the first bad line instead
        // of reporting thousands.
        ASSERT_GT(t, last) << line;
        last = t;
        ++stamps;
    }
    EXPECT_GT(stamps, 1000) << "the vane's and the servo's edges must be in it";
}

TEST_F(BoatsimCli, StdoutCarriesTheLinkAndStderrTheSummary) {
    const Result r = run({"--duration", "1.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The greeting must be the very first bytes, with its carriage return intact, so nothing may
    // be printed on stdout ahead of the link.
    EXPECT_EQ(r.out.rfind("bonjour bateau\r\n", 0), 0u) << r.out.substr(0, 80);
    EXPECT_NE(r.out.find("Tension de la pile : "), std::string::npos);
    EXPECT_EQ(r.out.find("boatsim"), std::string::npos) << "stdout is the link's only";
    EXPECT_NE(r.err.find("1.500 s simulated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("real time"), std::string::npos) << r.err;
}

TEST_F(BoatsimCli, PlotWithoutGnuplotSaysSoAndWritesNothing) {
    // The replaced PATH holds no programs, so gnuplot is not found even on a machine that has it.
    // The listing below must then be empty: neither the picture nor data prepared for it may
    // remain.
    const Result r = run({"--duration", "0.1", "--plot", path("p.svg")}, "/nonexistent");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--plot needs gnuplot"), std::string::npos) << r.err;
    EXPECT_TRUE(files().empty());
}

// Whether `path` exists and is of the given file type. The S_IFMT mask removes the permission bits
// before comparing. stat follows symbolic links, so the type is that of the target, and a missing
// path gives false.
bool is_kind(const std::string &path, mode_t kind) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Devices are written where they are, as a shell's redirection does, and never replaced; a write
// the device refuses fails the run, naming the output.
TEST_F(BoatsimCli, DevicesAreWrittenInPlaceAndARefusedWriteFails) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *said;
    };
    // The second case sends the log to /dev/stderr, which is the file run() captures, so its text
    // must turn up in err although --quiet is given. It also names /dev/null for two outputs,
    // which is allowed, unlike an ordinary file named twice.
    const Case cases[] = {
        {{"--trace", "/dev/null"}, 0, ""},
        {{"--vcd", "/dev/null", "--serial-log", "/dev/stderr", "--trace", "/dev/null"},
         0,
         "boat->peer 0x62 'b'"},
        {{"--trace", "/dev/full"}, 1, "--trace /dev/full: writing failed"},
        {{"--serial-log", "/dev/full"}, 1, "--serial-log /dev/full: writing failed"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--duration", "0.5", "--quiet"});
        const Result r = run(args);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << shown << " said: " << r.err;
        // Checked after each run, because a program that writes a temporary file and renames it
        // over the target would leave a regular file where the device was.
        for (const char *device : {"/dev/null", "/dev/full"})
            EXPECT_TRUE(is_kind(device, S_IFCHR)) << device << " replaced by " << shown;
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(BoatsimCli, FifoIsWrittenInPlaceForItsReader) {
    const std::string fifo = path("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string read_back;
    // The reader must be started before the run: opening a FIFO for reading or for writing
    // normally blocks until the other end is opened too, and run() does not return until the child
    // has ended.
    std::thread reader([&] { read_back = slurp(fifo); });  // to the writer's close
    const Result r = run({"--duration", "2.5", "--serial-log", fifo, "--quiet"});
    // read_back belongs to the thread until the join, so it must not be looked at before.
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    // Still a FIFO, so the log went through it and was not put in its place.
    EXPECT_TRUE(is_kind(fifo, S_IFIFO));
    EXPECT_NE(read_back.find(" boat->peer 0x62 'b'\n"), std::string::npos)
        << read_back.substr(0, 80);
    EXPECT_NE(read_back.find("peer->boat 0x32 '2'"), std::string::npos) << "the demo's byte at 2 s";
    EXPECT_EQ(files(), (std::vector<std::string>{"log.fifo"}));
}

// Both directions in one log, in the order of their start bits.
TEST_F(BoatsimCli, SerialLogKeepsBothDirectionsInTimeOrder) {
    const Result r = run({"--duration", "6.5", "--serial-log", path("s.log"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(slurp(path("s.log")));
    ASSERT_GT(lines.size(), 500u);
    int peer_to_boat = 0;
    double last = 0;
    for (const std::string &line : lines) {
        // stod reads the number at the start of the line and stops at the first character that
        // cannot belong to it, so the time must come first on each line.
        const double t = std::stod(line);
        // Equal times are allowed: both directions can have a byte starting at the same printed
        // time.
        EXPECT_GE(t, last) << line;
        last = t;
        // The comparison adds 1 for a line in that direction and 0 otherwise.
        peer_to_boat += line.find(" peer->boat ") != std::string::npos;
    }
    EXPECT_EQ(peer_to_boat, 5) << "the demo's five steering bytes";
}

// Alone, --pty sails the quiet scenario: the demo would send its first steering byte at 2 s.
TEST_F(BoatsimCli, PtyWithoutAScenarioSendsTheBoatOnlyWhatIsTyped) {
    const Result r = run({"--pty", "--duration", "2.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("boatsim: serial link on /dev/"), std::string::npos) << r.err;
    // The space before the 0 matters: without it "10 received)" would match too. The run lasts 2.2
    // s so that a demo byte sent at 2 s would have been counted.
    EXPECT_NE(r.err.find(" 0 received)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("bonjour bateau\r\n", 0), 0u) << r.out.substr(0, 80);
}

TEST_F(BoatsimCli, BenchPrintsOnStderrAndLeavesStdoutToTheLink) {
    const Result r = run({"--bench", "--bench-runs", "2", "--duration", "0.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Seeing run 2 shows that the requested number of runs was carried out, each 0.3 s long.
    EXPECT_NE(r.err.find("run 2: 0.300 s simulated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("real-time factor (demo, tracing off): median "), std::string::npos)
        << r.err;
    // The built-in demo is read from no file: no load time.
    EXPECT_EQ(r.err.find("read in"), std::string::npos) << r.err;
    std::ofstream(path("short.json")) << "{\"duration_s\": 0.2}\n";
    const Result file = run({"--bench", "--bench-runs", "1", "--scenario", path("short.json")});
    ASSERT_EQ(file.status, 0) << file.err;
    // With a scenario from a file, the line with its load time must come first on stderr.
    EXPECT_EQ(file.err.rfind("scenario " + path("short.json") + " read in ", 0), 0u) << file.err;
}

// Images that cannot run on this chip: each is named with what is wrong, the run exits with 1 and
// no output is left behind. Built in memory, so the sanitizer build runs them too.
TEST_F(BoatsimCli, ImageThatCannotRunIsNamedWithItsFaultAndExitsWithOne) {
    using elf_builder::Elf;
    using elf_builder::kSram;
    // The sound image from which most of the broken ones are derived, each with a single thing
    // wrong, so that the message can be tied to that one fault.
    const Elf good{{elf_builder::vector_table_and_loop()}, {}};
    // Overwrites bytes of a copy in place and keeps its length. The patch must fit within the
    // file, as std::copy does not extend the vector.
    const auto patched = [&good](size_t at, std::vector<uint8_t> with) {
        std::vector<uint8_t> bytes = good.bytes();
        std::copy(with.begin(), with.end(), bytes.begin() + at);
        return bytes;
    };
    // Adds the two symbols that bound the stack to the sound image. The image is otherwise valid,
    // so only the bounds can cause the refusal.
    const auto with_stack = [&good](uint32_t bottom, uint32_t top) {
        Elf e = good;
        e.symbols = {{"_sstack", bottom}, {"_estack", top}};
        return e.bytes();
    };
    // Kept as a variable because the cut-short case builds its bytes from two iterators, which
    // must belong to the same vector.
    const std::vector<uint8_t> cut = good.bytes();
    Elf unterminated{{elf_builder::vector_table_and_loop()}, {{"main", elf_builder::kFlash}}};
    // Leaves out the nul that would end the last name, so reading "main" would run off the end of
    // the string table.
    unterminated.strtab_nul = false;
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *said;
        // File, the default, writes `bytes` as they are. The others need something that bytes
        // cannot express: no file at all, a directory, or a file too large to hold in memory
        // sensibly.
        enum { File, None, Directory, Huge } kind = File;
    };
    // Some of the numbers: 60 bytes hold the 52-byte ELF header and only 8 of the 32 bytes of the
    // first program header. The patched p_offset is little-endian, so {0, 0, 0, 0x70} is
    // 0x70000000, far beyond the file. Eight bytes at 0x0801FFFC run to 0x08020004, so a segment
    // that starts inside flash must still have its end checked.
    const Case cases[] = {
        {"missing", {}, "cannot be opened", Case::None},
        {"directory", {}, "not a regular file", Case::Directory},
        {"huge", {}, "more than an image can be (64 MiB)", Case::Huge},
        {"empty", {}, "not an ELF file"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not an ELF file"},
        {"x86", patched(offsetof(Elf32_Ehdr, e_machine), {EM_386, 0}), "not a 32-bit"},
        {"elf64", patched(EI_CLASS, {ELFCLASS64}), "not a 32-bit little-endian ARM"},
        {"big-endian", patched(EI_DATA, {ELFDATA2MSB}), "not a 32-bit little-endian ARM"},
        {"cut-short", {cut.begin(), cut.begin() + 60}, "truncated"},
        {"odd-headers", patched(offsetof(Elf32_Ehdr, e_phentsize), {16, 0}),
         "program headers of an unknown size"},
        {"segment-past-the-end",
         patched(sizeof(Elf32_Ehdr) + offsetof(Elf32_Phdr, p_offset), {0, 0, 0, 0x70}),
         "segment beyond the end of the file"},
        {"no-segment", Elf{{}, {}}.bytes(), "no loadable segment in flash"},
        {"name-without-nul", unterminated.bytes(), "name runs past the end of its string table"},
        {"sram-only", Elf{{{kSram, {1, 2, 3, 4}}}, {}}.bytes(), "no loadable segment in flash"},
        {"outside-memory",
         Elf{{elf_builder::vector_table_and_loop(), {0x60000000, {1, 2, 3, 4}}}, {}}.bytes(),
         "at 0x60000000 lies outside flash and SRAM"},
        {"over-flash-end",
         Elf{{elf_builder::vector_table_and_loop(), {0x0801FFFC, std::vector<uint8_t>(8)}}, {}}
             .bytes(),
         "lies outside flash and SRAM"},
        {"stack-outside-sram", with_stack(0x30000000, 0x30000400), "bound no stack in SRAM"},
        {"stack-past-sram-end", with_stack(0x20004C00, 0x20005400), "bound no stack in SRAM"},
        {"stack-upside-down", with_stack(0x20000400, 0x20000000), "bound no stack in SRAM"},
        {"stack-at-null", with_stack(0, 0x400), "bound no stack in SRAM"},
    };
    for (const Case &c : cases) {
        const std::string image = path(c.name);
        if (c.kind == Case::File)
            elf_builder::write(image, c.bytes);
        if (c.kind == Case::Directory) {
            ASSERT_EQ(mkdir(image.c_str(), 0755), 0);
        }
        if (c.kind == Case::Huge) {  // sparse: no disk spent on it
            elf_builder::write(image, good.bytes());
            // One byte over the limit: 64 << 20 is 67108864, and the file becomes 67108865 bytes
            // long. Its beginning is a sound image, so size is the only thing wrong with it.
            ASSERT_EQ(truncate(image.c_str(), (64 << 20) + 1), 0);
        }
        const Result r = run({"--image", image, "--duration", "0.01", "--trace", path("t.csv")});
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        // The message starts with the program's name and the image's path, so a user can tell
        // which file is meant.
        EXPECT_EQ(r.err.rfind("boatsim: " + image + ": ", 0), 0u) << c.name << " said: " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << " said: " << r.err;
        // That line alone: under the sanitizers a leak report would follow it, with the same
        // exit status.
        EXPECT_EQ(lines_of(r.err).size(), 1u) << c.name << " said: " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        const std::vector<std::string> left = files();
        // The trace was asked for in the command, yet only the image itself may be in the
        // directory, or nothing where none was made.
        EXPECT_EQ(left, c.kind == Case::None ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.name})
            << c.name;
        // Clears the image, or the empty directory, so that the next case's listing holds its own
        // file alone.
        std::remove(image.c_str());
    }
}

// An image without the loop's globals or the figures' symbols still runs: the trace keeps its
// columns, those of the missing variables empty, and stderr names what is missing.
TEST_F(BoatsimCli, ImageWithoutTheFirmwaresSymbolsRunsAndSaysWhatIsLeftOut) {
    // The symbol moy is placed on the first word of flash, where a Cortex-M vector table keeps the
    // initial stack pointer. That gives the trace a known value to show in one column while its
    // two neighbours have no symbol.
    const elf_builder::Elf bare{{elf_builder::vector_table_and_loop()},
                                {{"moy", elf_builder::kFlash}}};  // moy reads the initial SP
    elf_builder::write(path("bare.elf"), bare.bytes());
    const Result r = run({"--image", path("bare.elf"), "--duration", "0.05", "--sample-ms", "10",
                          "--trace", path("t.csv"), "--stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no symbol for angleVentVar, angleVoileVar: their trace columns stay "
                         "empty"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("left out: the figures that need _estack, sendinfoADC, angleVent, "
                         "snprintf, USART1_IRQHandler, _sidata"),
              std::string::npos)
        << r.err;
    // The figure for the loop pass needs symbols this image lacks, so its line must be absent and
    // not printed with a made-up value.
    EXPECT_EQ(r.err.find("loop pass:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("real-time factor"), std::string::npos) << r.err;
    const std::vector<std::string> lines = lines_of(slurp(path("t.csv")));
    // 0.05 s at 10 ms gives samples at 0, 10, 20, 30, 40 and 50 ms: six rows after the header.
    ASSERT_EQ(lines.size(), 1u + 6u);
    EXPECT_EQ(lines[0].substr(0, 43), "t_s,vane_deg,tim2_cnt,wind_deg,sail_deg,moy");
    for (size_t k = 1; k < lines.size(); ++k) {
        EXPECT_EQ(std::count(lines[k].begin(), lines[k].end(), ','), 14) << lines[k];
        // The three commas end tim2_cnt, the empty wind_deg and the empty sail_deg, so the match
        // also proves that moy is in its own column. 536875008 is 0x20000000 + 0x1000.
        EXPECT_NE(lines[k].find(",,,536875008,"), std::string::npos) << lines[k];  // 0x20001000
    }
}

// The stores that took the host down: to the read-only CPUID, and a half-word into SHPR3's last
// bytes. The run goes on; the half-word, a width SHPR3 does not take, is a finding.
TEST_F(BoatsimCli, ImageStoringToReadOnlyAndByteRegistersRunsOn) {
    elf_builder::Segment flash = elf_builder::vector_table_and_loop();
    // Keeps the first two words of the vector table, the initial stack pointer and the reset
    // vector, and replaces the loop after them with the code below.
    flash.bytes.resize(8);
    // ldr r0, =0xE000ED00; str r0, [r0]; movs r1, #0xF0; strh r1, [r0, #0x22]; b .; the literal.
    for (uint8_t b : {0x02, 0x48, 0x00, 0x60, 0xF0, 0x21, 0x41, 0x84, 0xFE, 0xE7, 0x00, 0x00, 0x00,
                      0xED, 0x00, 0xE0})
        flash.bytes.push_back(b);
    elf_builder::write(path("stores.elf"), elf_builder::Elf{{flash}, {}}.bytes());
    const Result r = run({"--image", path("stores.elf"), "--duration", "0.01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The address is the base in r0 plus the offset of the store: 0xE000ED00 + 0x22 = 0xE000ED22.
    // The run still exits with 0, so a finding is reported without failing it.
    EXPECT_NE(r.err.find("wrong access width at 0xE000ED22 (16-bit): SCB +0x22"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("0xE000ED00"), std::string::npos) << "CPUID ignores the store: " << r.err;
}

// An image that stores a word into TIM2's ARR, its clock off: the silicon would ignore the store
// (a fault, always reported), and the word on a 16-bit register breaks only the boat's own rule,
// reported for an image of other hands with --rules alone, and for one that carries the boat's
// main-loop globals without being asked.
TEST_F(BoatsimCli, RulesAreReportedForTheBoatsImageOrWithRules) {
    elf_builder::Segment flash = elf_builder::vector_table_and_loop();
    // As in the test above, the two leading vector words stay and the new code follows them.
    flash.bytes.resize(8);
    // ldr r0, =0x40000000; str r0, [r0, #0x2C]; b .; padding; the literal.
    for (uint8_t b : {0x01, 0x48, 0xC0, 0x62, 0xFE, 0xE7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40})
        flash.bytes.push_back(b);
    using elf_builder::kSram;
    elf_builder::write(path("foreign.elf"), elf_builder::Elf{{flash}, {}}.bytes());
    // The same code as foreign.elf with the three main-loop globals added to its symbols, so any
    // difference in what is reported comes from those names alone.
    elf_builder::write(path("boat.elf"), elf_builder::Elf{{flash},
                                                          {{"angleVentVar", kSram + 0x400},
                                                           {"angleVoileVar", kSram + 0x404},
                                                           {"moy", kSram + 0x408}}}
                                             .bytes());
    const std::string fault = "write to an unclocked peripheral at 0x4000002C (32-bit): TIM2 +0x2C";
    const std::string rule = "not the register's declared width at 0x4000002C (32-bit): TIM2 +0x2C";
    // `flag` passes --rules; `shown` says whether the broken rule must be listed. The fault must
    // be listed in all three cases.
    const struct {
        const char *image;
        bool flag, shown;
    } cases[] = {
        {"foreign.elf", false, false}, {"foreign.elf", true, true}, {"boat.elf", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.image) + (c.flag ? " --rules" : ""));
        std::vector<std::string> args = {"--image", path(c.image), "--duration", "0.01"};
        if (c.flag)
            args.push_back("--rules");
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t faults = r.err.find("boatsim: faults (the silicon would not do this):\n");
        ASSERT_NE(faults, std::string::npos) << r.err;
        // Searching from the heading's position requires the fault to stand after it.
        EXPECT_NE(r.err.find(fault, faults), std::string::npos) << r.err;
        const size_t heading = r.err.find("boatsim: rules (the boat's firmware holds itself");
        // The heading and the rule's own line must appear together or not at all.
        EXPECT_EQ(heading != std::string::npos, c.shown) << r.err;
        EXPECT_EQ(r.err.find(rule) != std::string::npos, c.shown) << r.err;
        if (c.shown) {
            EXPECT_GT(r.err.find(rule), heading) << "under its heading: " << r.err;
        } else {
            // A rule that is held back is still counted, so the user learns that there is
            // something to ask for.
            EXPECT_NE(r.err.find("boatsim: 1 findings of the boat's own rules not shown (--rules)"),
                      std::string::npos)
                << r.err;
        }
    }
}

// The boat's firmware, both builds, gives the chip cause for no finding of either kind; its
// rules are looked at without being asked.
TEST_F(BoatsimCli, TheBoatsFirmwareHasNoFindingsOfEitherKind) {
    std::vector<std::vector<std::string>> runs = {{"--duration", "1.2"}};
#ifdef ORVANEL_IMAGE_ELF
    runs.push_back({"--duration", "1.2", "--image", ORVANEL_IMAGE_ELF});
#endif
    for (const auto &args : runs) {
        SCOPED_TRACE(args.size() > 2 ? "image" : "host build");
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Shows that the run reached its end; without this, a run that stopped early could pass
        // for one with no findings.
        EXPECT_NE(r.err.find("1.200 s simulated"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("boatsim: faults ("), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("boatsim: rules ("), std::string::npos) << r.err;
        // This text belongs to the notice about rules held back, so its absence means the rules
        // were applied without the option.
        EXPECT_EQ(r.err.find("(--rules)"), std::string::npos) << "its rules are looked at";
    }
}

#ifdef ORVANEL_IMAGE_ELF
// Where the real image keeps the symbol `name`: its table entry and its name's first byte.
struct SymbolAt {
    // Both are byte offsets from the start of the file, so a test can patch a copy of the image
    // directly.
    size_t entry = 0, name = 0;
};
// Walks the section headers to the symbol table and compares names until the first match. It does
// no bounds checks and expects a well-formed 32-bit image in the host's byte order. Structures are
// copied out with memcpy because their offsets in the byte vector need not be aligned for direct
// access.
SymbolAt symbol_at(const std::vector<uint8_t> &elf, const std::string &name) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh, strtab;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        if (sh.sh_type != SHT_SYMTAB)
            continue;
        // For a symbol table, sh_link is the index of the section that holds its names, and
        // st_name is an offset within that section.
        std::memcpy(&strtab, elf.data() + eh.e_shoff + sh.sh_link * sizeof sh, sizeof sh);
        for (size_t k = 0; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
            Elf32_Sym sym;
            const size_t at = sh.sh_offset + k * sizeof sym;
            std::memcpy(&sym, elf.data() + at, sizeof sym);
            const size_t name_at = strtab.sh_offset + sym.st_name;
            // Compares up to the terminating nul, so angleVent does not match angleVentVar.
            if (name == reinterpret_cast<const char *>(elf.data() + name_at))
                return {at, name_at};
        }
    }
    // Marks the test as failed but does not stop it; the caller receives zero offsets.
    ADD_FAILURE() << "no " << name << " in the image";
    return {};
}

// Splits a trace row at its commas. Empty fields in the middle are kept, so "a,,b" gives three
// fields and positions match the header, but an empty last field is lost: "a," gives one.
std::vector<std::string> fields_of(const std::string &row) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, ',');)
        fields.push_back(field);
    return fields;
}

// The real image with its stack bottom moved off the chip is refused; with a global renamed it
// runs, that column empty and the others read.
TEST_F(BoatsimCli, RealImageWithItsSymbolsTamperedIsRefusedOrRunsWithoutThem) {
    const std::string real = slurp(ORVANEL_IMAGE_ELF);
    const std::vector<uint8_t> elf(real.begin(), real.end());
    std::vector<uint8_t> moved = elf;
    const uint32_t off_chip = 0x00000010;
    // Changes only the symbol's value, four bytes inside its table entry, so the rest of the image
    // stays as it was built. The message must then print that value, 0x00000010.
    std::memcpy(moved.data() + symbol_at(elf, "_sstack").entry + offsetof(Elf32_Sym, st_value),
                &off_chip, 4);
    elf_builder::write(path("moved.elf"), moved);
    const Result refused = run({"--image", path("moved.elf"), "--duration", "0.1"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(path("moved.elf") + ": _sstack (0x00000010)"), std::string::npos)
        << refused.err;

    std::vector<uint8_t> renamed = elf;
    // Replacing one letter keeps the name's length, so no other offset in the string table shifts.
    // The loader then finds no angleVentVar, though the variable itself is still in memory and
    // used by the code.
    renamed[symbol_at(elf, "angleVentVar").name] = 'X';
    elf_builder::write(path("renamed.elf"), renamed);
    const Result ran = run({"--image", path("renamed.elf"), "--duration", "0.3", "--trace",
                            path("t.csv"), "--sample-ms", "100"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.err.find("no symbol for angleVentVar: their trace columns stay empty"),
              std::string::npos)
        << ran.err;
    const std::vector<std::string> lines = lines_of(slurp(path("t.csv")));
    // 0.3 s at 100 ms gives samples at 0, 0.1, 0.2 and 0.3 s, plus the header.
    ASSERT_EQ(lines.size(), 1u + 4u);
    const std::vector<std::string> last = fields_of(lines.back());
    // Checked before indexing: all fifteen columns must be there although one is empty.
    ASSERT_EQ(last.size(), 15u) << lines.back();
    EXPECT_EQ(last[3], "") << lines.back();  // wind_deg
    EXPECT_NE(last[4], "") << lines.back();  // sail_deg
    EXPECT_NE(last[5], "") << lines.back();  // moy
}
#endif

}  // namespace
