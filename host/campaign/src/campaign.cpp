/*
 * Makes a campaign's runs in forked processes and gathers their verdicts into report.jsonl, and
 * joins the reports of several campaigns. run_campaign keeps up to `jobs` workers going, one per
 * run. A worker forks again for each attempt, the run itself and then the shrinking of a failure,
 * because the host build's firmware starts from reset only once per process. Verdicts travel as
 * JSON over pipes, from attempt to worker and from worker to campaign, and a process that dies or
 * hangs becomes a verdict too. The campaign process alone writes the report, in the order in which
 * runs finish. merge_campaigns reads such lines back, checks them all before it writes, and puts
 * them out by run index.
 */
#include "campaign/campaign.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "board/board.h"
#include "campaign/agreement.h"
#include "campaign/generator.h"
#include "campaign/run_checked.h"
#include "campaign/shrink.h"
#include "image_firmware.h"
#include "signal_handlers.h"

namespace campaign {

namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// kFailed is both the exit status when runs failed and the status of a CampaignError for work that
// broke underway (fork, pipe, writing); kBadInput is for what the caller must change.
constexpr int kFailed = 1, kBadInput = 2;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Text from the firmware or the checker may be any bytes; the report stays valid JSON.
std::string dump(const json &j) {
    // Indent -1 keeps the whole object on one line, which the report and the line by line reading
    // of a merge need. The replace handler puts U+FFFD for bytes that are not UTF-8; by default
    // dump would throw on them.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What one run came to. An empty invariant: every one held.
struct Verdict {
    // One of the checker's names, or one given here: "error", "crash", "timeout" or "agreement".
    // For a crash or a timeout t_s stays 0, since the simulated moment is not known.
    std::string invariant;
    double t_s = 0;
    std::string seen, expected;
    double simulated_s = 0;
};

// The keys must match those verdict_from reads: this is how a verdict crosses both pipes.
json to_json(const Verdict &v) {
    return {{"invariant", v.invariant},
            {"t_s", v.t_s},
            {"seen", v.seen},
            {"expected", v.expected},
            {"simulated_s", v.simulated_s}};
}

// Throws on a missing key or a wrong type; attempt relies on that to take a damaged verdict for a
// crash.
Verdict verdict_from(const json &j) {
    return {j.at("invariant").get<std::string>(), j.at("t_s").get<double>(),
            j.at("seen").get<std::string>(), j.at("expected").get<std::string>(),
            j.at("simulated_s").get<double>()};
}

// How a run is made: on the image, the host build, or both with their links compared.
struct RunPlan {
    std::string image_path;
    // Has a meaning only with an image_path: run_campaign refuses a percentage above 0 without
    // one.
    bool agree = false;
    uint64_t seed = 1;
};

// An error goes before a violation, so a result that has both is reported as "error". No value
// means that the run was made and held.
std::optional<Verdict> judged(const RunResult &r) {
    if (!r.error.empty())
        return Verdict{"error", r.simulated_s, r.error, "a run to the end", r.simulated_s};
    if (r.violation) {
        const Violation &v = *r.violation;
        return Verdict{v.invariant, v.t_s, v.seen, v.expected, r.simulated_s};
    }
    return std::nullopt;
}

// In the process that makes the run: it has run no firmware before.
Verdict judge(const board::Scenario &scenario, const RunPlan &plan) {
    RunResult image, host;
    if (!plan.image_path.empty()) {
        // The image goes first, and its failure ends the judging: the host build is then not run
        // and no links are compared. Either way the host build runs at most once here, as one
        // process allows.
        image = run_checked(scenario, {plan.image_path, plan.seed});
        if (auto v = judged(image))
            return *v;
    }
    if (plan.image_path.empty() || plan.agree) {
        host = run_checked(scenario, {"", plan.seed});
        if (auto v = judged(host))
            return *v;
    }
    Verdict ok;
    // A build that was not run leaves 0 here, so the larger value is that of the run that was
    // made.
    ok.simulated_s = std::max(image.simulated_s, host.simulated_s);
    if (plan.agree) {
        if (const auto d = disagreement(image.link_bytes, host.link_bytes)) {
            ok.invariant = "agreement";
            ok.t_s = ok.simulated_s;  // the links are compared at the end
            ok.seen = "the image's " + d->image;
            ok.expected = "the host build's " + d->host;
        }
    }
    return ok;
}

// Reads all of `fd` until it closes or `deadline` passes; false on the deadline.
bool read_all(int fd, std::string &into, Clock::time_point deadline) {
    char buffer[1 << 14];
    for (;;) {
        // Cut down to whole milliseconds: with 0.9 ms left the count is 0 and the deadline has
        // passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // Waits a second at most, which keeps a long timeout within poll's int; the loop then
        // looks at the deadline again.
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        // An error counts as the end of the data, here and at the read below. The caller finds out
        // by parsing whether the text is whole.
        if (ready < 0 && errno != EINTR)
            return true;
        if (ready <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        into.append(buffer, static_cast<size_t>(n));
    }
}

void write_all(int fd, const std::string &text) {
    // A pipe may take only part of the text at a time, hence the loop. On an error it gives up
    // silently: the reader then gets a text that does not parse and reports a crash.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string signal_name(int sig) {
    // Gives "SEGV" for SIGSEGV and null for a number it does not know.
    const char *name = sigabbrev_np(sig);
    return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

int worker_out = -1;  // in a worker, its pipe to the campaign

// One run in a process of its own (the host build's firmware starts from reset once per
// process), killed when it outlives `timeout_s`. A crash or a hang is the run's verdict.
Verdict attempt(const board::Scenario &scenario, const RunPlan &plan, double timeout_s) {
    int fds[2];
    // No pipe or no fork is given back as a "crash" verdict, not thrown, so the worker can still
    // send the campaign a result.
    if (pipe(fds) != 0)
        return {"crash", 0, std::string("no pipe: ") + std::strerror(errno), "a run", 0};
    // fork copies unwritten stdio buffers; emptying them first keeps pending text from being
    // written by both processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return {"crash", 0, std::string("cannot fork: ") + std::strerror(errno), "a run", 0};
    }
    if (child == 0) {
        close(fds[0]);
        // The worker's own pipe to the campaign stays the worker's: a run left behind by a
        // killed worker must not hold the campaign's read open.
        if (worker_out >= 0)
            close(worker_out);
        // What the run prints on stdout is dropped. The verdict has its own pipe, so such output
        // cannot mix with it.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        Verdict v;
        try {
            v = judge(scenario, plan);
        } catch (const std::exception &e) {
            // Caught here because the child holds a copy of its caller's stack: an exception let
            // through would carry on in the worker's code.
            v = {"error", 0, e.what(), "a run to the end", 0};
        }
        write_all(fds[1], dump(to_json(v)));
        // _exit, not exit: destructors, exit handlers and stdio buffers copied from the parent are
        // the parent's to deal with.
        _exit(0);
    }
    // The parent's copy of the write end must go, or read_all would never see the pipe close.
    close(fds[1]);
    std::string text;
    // Read first, wait afterwards: a child with more text than the pipe holds would block in
    // write_all and never exit if the parent were already waiting for it.
    const bool in_time = read_all(fds[0], text,
                                  Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(timeout_s)));
    close(fds[0]);
    // The child has not been waited for yet, so its pid cannot have passed to another process.
    if (!in_time)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Looked at before the signal: the child was ended by our own SIGKILL and would otherwise be
    // called a crash.
    if (!in_time) {
        char limit[64];
        std::snprintf(limit, sizeof limit, "a run within %g s of wall time", timeout_s);
        return {"timeout", 0, "still running, killed", limit, 0};
    }
    if (WIFSIGNALED(status))
        return {"crash", 0, "killed by " + signal_name(WTERMSIG(status)), "a run to the end", 0};
    // Exit status 0 is not enough, the text must also parse into a whole verdict; anything else
    // falls through to the crash below.
    try {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return verdict_from(json::parse(text));
    } catch (const std::exception &) {
    }
    return {"crash", 0,
            "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                " and no verdict",
            "a run to the end", 0};
}

// A worker's whole work on one run: the run, and the shrinking of a failure.
std::string work(const board::Scenario &scenario, const RunPlan &plan,
                 const CampaignOptions &options, double timeout_s) {
    const auto start = Clock::now();
    const Verdict v = attempt(scenario, plan, timeout_s);
    // wall_s is taken before the shrinking starts, so it is the time of the first attempt alone.
    json result = {{"verdict", to_json(v)}, {"wall_s", seconds_since(start)}};
    // A hang is not shrunk: each attempt would wait out the whole limit.
    if (!v.invariant.empty() && v.invariant != "timeout") {
        const Shrunk shrunk = shrink(
            scenario, v.t_s,
            [&](const board::Scenario &candidate) {
                // Only the invariant's name has to match. A candidate may fail at another time or
                // with other values seen, but one that fails in another way is turned down.
                return attempt(candidate, plan, timeout_s).invariant == v.invariant;
            },
            options.shrink_attempts);
        // Stored as text inside the JSON, so that the campaign can write it to a file as it
        // stands.
        result["shrunk"] = scenario_json(shrunk.scenario);
        result["shrink_attempts"] = shrunk.attempts;
    }
    return dump(result);
}

// The signal's number, 0 while none has come. The handler does nothing but set it; the campaign's
// loop looks at it and the exit status is built from it, for SIGINT 128 + 2 = 130.
volatile sig_atomic_t stop_requested = 0;
extern "C" void campaign_stop(int sig) {
    stop_requested = sig;
}

// The summary on stderr: runs, passed, failed by invariant, and the pace.
struct Tally {
    uint64_t runs = 0, passed = 0;
    std::map<std::string, uint64_t> failed;
    double simulated_s = 0, run_wall_s = 0;

    // Takes a report line, not a Verdict, so that a campaign and a merge count alike: a string
    // verdict has passed, an object has failed under its invariant. The failed counts therefore
    // add up to runs - passed.
    void add(const json &line) {
        ++runs;
        simulated_s += line.value("simulated_s", 0.0);
        run_wall_s += line.value("wall_s", 0.0);
        const json &v = line.at("verdict");
        if (v.is_string())
            ++passed;
        else
            ++failed[v.at("invariant").get<std::string>()];
    }
    void print(FILE *out, const std::string &what, double wall_s) const {
        if (!out)
            return;
        std::fprintf(out, "campaign: %s: %llu runs, %llu passed, %llu failed\n", what.c_str(),
                     static_cast<unsigned long long>(runs), static_cast<unsigned long long>(passed),
                     static_cast<unsigned long long>(runs - passed));
        if (!failed.empty()) {
            std::fprintf(out, "  %-12s %8s\n", "invariant", "failed");
            for (const auto &[invariant, n] : failed)
                std::fprintf(out, "  %-12s %8llu\n", invariant.c_str(),
                             static_cast<unsigned long long>(n));
        }
        // A merge passes 0, as its runs had no common wall time, and gets the sum of the runs' own
        // times instead. For a campaign, 100 runs of 10 s in 20 s of wall time print as 5.0 runs/s
        // and 50 simulated s per wall s.
        if (wall_s > 0) {
            std::fprintf(out,
                         "campaign: %.1f s wall time, %.1f runs/s, %.0f simulated s per wall s "
                         "(%.1f simulated s in all)\n",
                         wall_s, static_cast<double>(runs) / wall_s, simulated_s / wall_s,
                         simulated_s);
        } else {
            std::fprintf(out, "campaign: %.1f simulated s, %.1f s of runs' wall time\n",
                         simulated_s, run_wall_s);
        }
    }
};

// A directory for a new report: made if need be, and holding no report already.
void prepare_out_dir(const std::string &dir) {
    std::error_code e;
    fs::create_directories(dir, e);
    if (e || !fs::is_directory(dir))
        throw CampaignError("--out " + dir + ": cannot be made (" +
                                (e ? e.message() : std::string("not a directory")) + ")",
                            kBadInput);
    // Report opens this file with "w", which would empty an earlier report.
    if (fs::exists(fs::path(dir) / "report.jsonl"))
        throw CampaignError(
            "--out " + dir + ": already holds a campaign's report.jsonl; name a new directory",
            kBadInput);
    // Made now because Report::file opens files in it, and opening a file does not make its
    // directory.
    fs::create_directories(fs::path(dir) / "failures", e);
    if (e)
        throw CampaignError("--out " + dir + ": cannot be written (" + e.message() + ")",
                            kBadInput);
}

// The report being written, in a directory that prepare_out_dir has made ready. It owns the open
// file. A normal end calls close(), which throws if the last write fails; the destructor closes
// without a word, for when an exception is already on its way.
class Report {
  public:
    explicit Report(const std::string &dir) : dir_(dir) {
        const std::string path = (fs::path(dir) / "report.jsonl").string();
        file_ = std::fopen(path.c_str(), "w");
        if (!file_)
            throw CampaignError(
                "--out " + dir + ": cannot be written (" + std::strerror(errno) + ")", kBadInput);
    }
    ~Report() {
        if (file_)
            std::fclose(file_);
    }
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    void line(const json &j) {
        const std::string text = dump(j) + "\n";
        // Flushed line by line: a campaign cut short leaves the lines of its finished runs, and no
        // pending text is copied into the next forked worker.
        if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0)
            fail();
    }
    void file(const std::string &name, const std::string &text) {
        std::ofstream out(fs::path(dir_) / name, std::ios::binary);
        out << text << "\n";
        if (!out)
            fail();
    }
    void close() {
        // After fclose the stream is gone even if it failed, so file_ is cleared on both paths and
        // the destructor does not close it again.
        if (std::fclose(file_) != 0) {
            file_ = nullptr;
            fail();
        }
        file_ = nullptr;
    }

  private:
    [[noreturn]] void fail() const {
        throw CampaignError("--out " + dir_ + ": writing failed (" + std::strerror(errno) + ")",
                            kFailed);
    }
    std::string dir_;
    FILE *file_ = nullptr;
};

std::string firmware_name(const RunPlan &plan) {
    if (plan.image_path.empty())
        return "host build";
    return plan.agree ? "image and host build" : "image";
}

// The runs chosen for agreement: P per cent of them, from the run's seed alone.
bool agrees(uint64_t seed, double percent) {
    // The seed is altered first, so that this draw is not simply the first one of a Random started
    // from the run's own seed. The draw is below 100: 0 per cent picks no run, 100 picks each, and
    // at 25 a draw of 24.9 is in and 25.0 is out.
    Random r(seed ^ 0xA5A5A5A5A5A5A5A5ull);
    return r.uniform(0, 100) < percent;
}

// The campaign's side of one worker. pid is also the number of its process group, and fd is the
// read end of its pipe; whoever drops a Worker must close the one and wait for the other.
// Scenario, seed and plan are kept because the report line is made from them, even when the worker
// dies without a word.
struct Worker {
    pid_t pid;
    int fd;
    uint64_t run;
    uint64_t seed;
    board::Scenario scenario;
    RunPlan plan;
    Clock::time_point started;
    // What has come through the pipe so far; it is whole JSON only once the pipe has closed.
    std::string text;
};

class SignalsCaught {
  public:
    // Clears the stop of an earlier campaign in the same process, which would otherwise end this
    // one before its first run.
    SignalsCaught() { stop_requested = 0; }

  private:
    boatsim::SignalHandlers handlers_{campaign_stop};
};

void check_image(const std::string &path) {
    if (path.empty())
        return;
    try {
        // Loads the image once and drops it again, so that a file that cannot be loaded ends the
        // campaign with one message instead of failing run after run.
        board::Board board(board::Scenario{}, 1);
        boatsim::ImageFirmware image(board, path);
    } catch (const std::exception &e) {
        throw CampaignError(e.what(), kFailed);
    }
}
}  // namespace

int run_campaign(const CampaignOptions &o, FILE *messages) {
    if (o.agree_percent > 0 && o.image_path.empty())
        throw CampaignError(
            "--agree needs --image: the image's link is compared with the host "
            "build's",
            kBadInput);
    // The image and the directory are tried before the first fork, so a refusal here leaves no
    // worker behind.
    check_image(o.image_path);
    prepare_out_dir(o.out_dir);
    Report report(o.out_dir);
    // With the default options a run may take 30 + 10 / 10 = 31 s, and a worker 31 * (200 + 2) +
    // 10 = 6272 s for the run and all its shrinking.
    const double timeout_s = o.run_timeout_s > 0 ? o.run_timeout_s : 30 + o.duration_s / 10;
    // A worker that outlives every attempt it may make is stuck in our own code.
    const double worker_limit_s = timeout_s * (o.shrink_attempts + 2) + 10;

    SignalsCaught signals;
    const auto start = Clock::now();
    Tally tally;
    std::vector<Worker> workers;
    // Shards count from 1 and indices from 0: shard 2 of 3 makes runs 1, 4, 7 and so on. Needs a
    // shard from 1 to `shards`.
    uint64_t next = o.shard - 1;

    // Turns an ended worker into its report line. A forced verdict comes from how the worker ended
    // and takes the place of whatever it sent.
    auto finish = [&](Worker &w, std::optional<Verdict> forced) {
        json line = {{"run", w.run},
                     {"campaign_seed", o.seed},
                     {"seed", w.seed},
                     {"firmware", firmware_name(w.plan)},
                     {"scenario", json(scenario_document(w.scenario))}};
        // Stays null when the verdict is forced by the caller, so the run of a killed worker gets
        // no shrunk scenario.
        json result;
        try {
            if (!forced)
                result = json::parse(w.text);
        } catch (const std::exception &) {
            forced = Verdict{"crash", 0, "the worker's result was cut short", "a whole verdict"};
        }
        if (!forced && !result.contains("verdict"))
            forced = Verdict{"crash", 0, "the worker's result had no verdict", "a whole verdict"};
        const Verdict v = forced ? *forced : verdict_from(result.at("verdict"));
        if (v.invariant.empty()) {
            // A plain string for a run that held, an object for a failure: Tally and the merge
            // tell the two apart by that type.
            line["verdict"] = "ok";
        } else {
            // Relative to the report's directory, so that the name still fits after a merge has
            // copied the file elsewhere.
            const std::string name = "failures/" + std::to_string(w.run);
            json verdict = {{"invariant", v.invariant},
                            {"t_s", v.t_s},
                            {"seen", v.seen},
                            {"expected", v.expected},
                            {"scenario_file", name + ".json"}};
            // The files go out before the line that names them; if writing fails in between, the
            // report has no line that points to a missing file.
            report.file(name + ".json", scenario_json(w.scenario));
            if (result.contains("shrunk")) {
                report.file(name + ".min.json", result["shrunk"].get<std::string>());
                verdict["shrunk_file"] = name + ".min.json";
                verdict["shrink_attempts"] = result.value("shrink_attempts", 0);
            }
            line["verdict"] = verdict;
        }
        line["simulated_s"] = v.simulated_s;
        // With a forced verdict the worker's own figure is not used, and the time runs from the
        // worker's start, shrinking included.
        line["wall_s"] = forced ? seconds_since(w.started) : result.value("wall_s", 0.0);
        report.line(line);
        tally.add(line);
    };

    while (!stop_requested && (next < o.runs || !workers.empty())) {
        while (workers.size() < o.jobs && next < o.runs && !stop_requested) {
            Worker w{0, -1, next, run_seed(o.seed, next), {}, {}, Clock::now(), {}};
            next += o.shards;
            // Made before the fork, so that the worker runs and the campaign reports the same
            // scenario.
            w.scenario = random_scenario(w.seed, o.duration_s);
            w.plan = {o.image_path, agrees(w.seed, o.agree_percent), w.seed};
            int fds[2];
            if (pipe(fds) != 0)
                throw CampaignError(std::string("no pipe: ") + std::strerror(errno), kFailed);
            std::fflush(nullptr);
            w.pid = fork();
            if (w.pid < 0)
                throw CampaignError(std::string("cannot fork: ") + std::strerror(errno), kFailed);
            if (w.pid == 0) {
                // A group of its own, so that stopping the campaign ends its runs too.
                setpgid(0, 0);
                // The inherited handler would only set a flag that nothing in a worker reads, so
                // these signals could not end it.
                signal(SIGINT, SIG_DFL);
                signal(SIGTERM, SIG_DFL);
                close(fds[0]);
                // Lets attempt close this end in the processes it forks.
                worker_out = fds[1];
                std::fclose(stdin);
                write_all(fds[1], work(w.scenario, w.plan, o, timeout_s));
                _exit(0);
            }
            // Done on both sides of the fork: whichever process gets there first, the group exists
            // before the campaign can want to kill it.
            setpgid(w.pid, w.pid);
            // Has to happen before the next fork: a later worker that inherited this end would
            // keep the pipe open, and this worker's end would go unseen.
            close(fds[1]);
            w.fd = fds[0];
            workers.push_back(std::move(w));
        }
        // Built anew each round, in the order of `workers`, so that polls[k] belongs to
        // workers[k].
        std::vector<pollfd> polls;
        for (const Worker &w : workers)
            polls.push_back({w.fd, POLLIN, 0});
        // Wakes after 200 ms even if no worker writes, to look at the stop request and the
        // workers' time limit.
        const int ready = poll(polls.data(), polls.size(), 200);
        if (ready < 0 && errno != EINTR)
            throw CampaignError(std::string("poll: ") + std::strerror(errno), kFailed);
        std::vector<Worker> running;
        for (size_t k = 0; k < workers.size(); ++k) {
            Worker &w = workers[k];
            bool done = false;
            std::optional<Verdict> forced;
            if (ready > 0 && (polls[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[1 << 14];
                // One read per worker and round. After poll it does not block, and what is left
                // comes in the next round.
                const ssize_t n = read(w.fd, buffer, sizeof buffer);
                if (n > 0)
                    w.text.append(buffer, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    done = true;
            }
            if (!done && seconds_since(w.started) > worker_limit_s) {
                // The negative pid kills the group, and with it the attempt the worker is waiting
                // for, not just the worker.
                kill(-w.pid, SIGKILL);
                done = true;
                forced = Verdict{"timeout", 0, "the run and its shrinking still going, killed",
                                 "an end within the runs' limits"};
            }
            if (!done) {
                running.push_back(std::move(w));
                continue;
            }
            close(w.fd);
            int status = 0;
            while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!forced && WIFSIGNALED(status)) {
                forced = Verdict{"crash", 0, "worker killed by " + signal_name(WTERMSIG(status)),
                                 "a run to the end"};
            }
            if (stop_requested && forced)
                continue;  // stopped: the run is not reported
            // After a stop, a worker that ended by itself at that moment is still reported.
            finish(w, forced);
        }
        workers = std::move(running);
    }
    // Workers are left here only after a stop; otherwise the loop runs until there are none.
    for (Worker &w : workers) {
        kill(-w.pid, SIGKILL);
        // Covers a worker whose process group could not be made, which the kill above would miss.
        kill(w.pid, SIGKILL);
        close(w.fd);
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Closed before the summary and the exit status, so that a last write that fails is not passed
    // off as a finished campaign.
    report.close();
    char what[160];
    std::snprintf(what, sizeof what, "seed %llu, shard %llu/%llu, %g s runs, %s",
                  static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.shard),
                  static_cast<unsigned long long>(o.shards), o.duration_s,
                  o.image_path.empty() ? "host build" : "image");
    tally.print(messages, what, seconds_since(start));
    if (stop_requested)
        return 128 + stop_requested;
    // No runs at all also gives 0, as for a shard whose first index is past the end.
    return tally.runs == tally.passed ? 0 : kFailed;
}

namespace {
// A line as a campaign writes it; its files where the campaign puts them, and nowhere else.
bool report_line(const json &line) {
    // contains comes first because [] on a const json must not be given a missing key.
    auto number = [](const json &j, const char *key) {
        return j.contains(key) && j[key].is_number();
    };
    auto text = [](const json &j, const char *key) {
        return j.contains(key) && j[key].is_string();
    };
    // A null value, which is what a text that did not parse leaves, is turned down by the first
    // test. The run must be an unsigned integer, so -1 and 1.0 are refused and the later
    // get<uint64_t> is exact.
    if (!line.is_object() || !line.contains("run") || !line["run"].is_number_unsigned() ||
        !line.contains("campaign_seed") || !line["campaign_seed"].is_number_unsigned() ||
        !line.contains("scenario") || !line["scenario"].is_object() ||
        !number(line["scenario"], "duration_s") || !number(line, "simulated_s") ||
        !number(line, "wall_s") || !line.contains("verdict"))
        return false;
    const json &v = line["verdict"];
    if (v == "ok")
        return true;
    // Run 7 may name only failures/7.json and failures/7.min.json. The merge joins these names to
    // directories when it copies, and since run indices are unique there, no two failures share a
    // file.
    const std::string name = "failures/" + std::to_string(line["run"].get<uint64_t>());
    return v.is_object() && text(v, "invariant") && number(v, "t_s") && text(v, "seen") &&
           text(v, "expected") && v.value("scenario_file", json()) == name + ".json" &&
           (!v.contains("shrunk_file") || v["shrunk_file"] == name + ".min.json");
}
}  // namespace

// Three passes: read and check every line, look for the failures' files, then write. Bad input
// found in the first two leaves no output directory behind.
int merge_campaigns(const std::vector<std::string> &dirs, const std::string &out_dir,
                    FILE *messages) {
    // Ordered by run index, so the merged report comes out in that order whatever the order of
    // `dirs` or of the runs' ends.
    std::map<uint64_t, json> lines;
    std::map<uint64_t, std::string> from;
    std::optional<json> campaign;
    for (const std::string &dir : dirs) {
        const std::string path = (fs::path(dir) / "report.jsonl").string();
        std::ifstream in(path);
        if (!in)
            throw CampaignError("--merge " + path + ": cannot be read", kBadInput);
        std::string text;
        for (size_t number = 1; std::getline(in, text); ++number) {
            const std::string where = path + ":" + std::to_string(number);
            json line;
            try {
                // A text that does not parse, an empty line included, leaves `line` null and gets
                // the same message as a line of the wrong form.
                line = json::parse(text);
            } catch (const std::exception &) {
            }
            if (!report_line(line)) {
                throw CampaignError("--merge " + where + ": not a campaign's report line",
                                    kBadInput);
            }
            const uint64_t run = line["run"].get<uint64_t>();
            // Shards of one campaign share its seed and its runs' length.
            const json key = {line["campaign_seed"], line["scenario"]["duration_s"]};
            // The key is a JSON array, say [1, 10.0] for seed 1 and 10 s runs. The first line read
            // sets it and each later one must equal it.
            if (campaign && *campaign != key)
                throw CampaignError("--merge " + where + ": a run of another campaign (seed " +
                                        dump(key[0]) + ", " + dump(key[1]) +
                                        " s runs) than the others (seed " + dump((*campaign)[0]) +
                                        ", " + dump((*campaign)[1]) + " s runs)",
                                    kBadInput);
            campaign = key;
            // Happens when a shard is given twice, or when reports with different shard counts
            // overlap: shard 1 of 2 and shard 1 of 3 both hold runs 0 and 6.
            if (lines.count(run) != 0)
                throw CampaignError("--merge " + where + ": run " + std::to_string(run) +
                                        " is also in " + from[run],
                                    kBadInput);
            // `line` is moved from here; the run and the key were copied out before.
            lines[run] = std::move(line);
            from[run] = dir;
        }
    }
    // Every failure's files are there before anything is written.
    for (auto &[run, line] : lines) {
        const json &v = line["verdict"];
        for (const char *key : {"scenario_file", "shrunk_file"}) {
            if (v.is_object() && v.contains(key) &&
                !fs::is_regular_file(fs::path(from[run]) / v[key].get<std::string>()))
                throw CampaignError("--merge " +
                                        (fs::path(from[run]) / v[key].get<std::string>()).string() +
                                        ": cannot be read",
                                    kBadInput);
        }
    }
    // Refuses a directory that holds a report.jsonl, so the output cannot be one of the inputs.
    prepare_out_dir(out_dir);
    Report report(out_dir);
    Tally tally;
    for (auto &[run, line] : lines) {
        const json &v = line["verdict"];
        if (v.is_object()) {
            for (const char *key : {"scenario_file", "shrunk_file"}) {
                if (!v.contains(key))
                    continue;
                const std::string name = v[key].get<std::string>();
                std::error_code e;
                // A directory without a report may still have files in failures/, and these are
                // replaced.
                fs::copy_file(fs::path(from[run]) / name, fs::path(out_dir) / name,
                              fs::copy_options::overwrite_existing, e);
                if (e)
                    throw CampaignError("--merge " + (fs::path(from[run]) / name).string() +
                                            ": cannot be copied (" + e.message() + ")",
                                        kFailed);
            }
        }
        report.line(line);
        tally.add(line);
    }
    report.close();
    tally.print(messages, "merged " + std::to_string(dirs.size()) + " reports", 0);
    return tally.runs == tally.passed ? 0 : kFailed;
}

}  // namespace campaign
