#include "campaign/campaign.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "board/board.h"
#include "campaign/agreement.h"
#include "campaign/generator.h"
#include "campaign/report.h"
#include "campaign/run_checked.h"
#include "campaign/shrink.h"
#include "child_process.h"
#include "exit_status.h"
#include "image_firmware.h"
#include "output_file.h"
#include "stop_signal.h"
#include "terminal_line.h"

namespace campaign {

namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using boatsim::exit_status::kBadInput;
using boatsim::exit_status::kFailed;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A verdict between a worker and the campaign.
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

std::optional<Verdict> judged(const RunResult &r) {
    if (!r.error.empty())
        return Verdict{"error", r.simulated_s, r.error, "a run to the end", r.simulated_s};
    if (r.violation) {
        Verdict v = *r.violation;
        v.simulated_s = r.simulated_s;
        return v;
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

int worker_out = -1;  // in a worker, its pipe to the campaign

// One run in a process of its own (the host build's firmware starts from reset once per
// process), killed when it outlives `timeout_s`. A crash or a hang is the run's verdict.
Verdict attempt(const board::Scenario &scenario, const RunPlan &plan, double timeout_s) {
    auto run = [&](int out) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        Verdict v;
        try {
            v = judge(scenario, plan);
        } catch (const std::exception &e) {
            v = {"error", 0, e.what(), "a run to the end", 0};
        }
        boatsim::write_all(out, dump(to_json(v)));
        return 0;
    };
    std::optional<boatsim::ChildProcess> child;
    try {
        // The worker's own pipe to the campaign stays the worker's: a run left behind by a
        // killed worker must not hold the campaign's read open.
        child.emplace(run, boatsim::ChildProcess::Options{false, worker_out});
    } catch (const boatsim::ChildError &e) {
        return {"crash", 0, e.what(), "a run", 0};
    }
    const bool in_time =
        child->read_all(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s)));
    if (!in_time)
        child->kill();
    const int status = child->wait();
    if (!in_time) {
        char limit[64];
        std::snprintf(limit, sizeof limit, "a run within %g s of wall time", timeout_s);
        return {"timeout", 0, "still running, killed", limit, 0};
    }
    if (WIFSIGNALED(status))
        return {"crash", 0, "killed by " + boatsim::signal_name(WTERMSIG(status)),
                "a run to the end", 0};
    try {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return verdict_from(json::parse(child->output()));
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

// The campaign writes DIR/report.jsonl and DIR/failures/N.json over whatever is there: never
// over the image it runs. Any image in DIR/failures/ is refused, whatever its name, as a run's
// number is not known before it fails.
void check_image_apart(const CampaignOptions &o) {
    if (o.image_path.empty())
        return;
    const std::string name = o.image_path.substr(o.image_path.rfind('/') + 1);
    try {
        boatsim::check_files_apart(
            {{"--out", o.out_dir + "/report.jsonl"}, {"--out", o.out_dir + "/failures/" + name}},
            {{"--image", o.image_path}});
    } catch (const boatsim::OutputError &e) {
        throw CampaignError(e.what(), kBadInput);
    }
}

void check_image(const std::string &path) {
    if (path.empty())
        return;
    try {
        board::Board board(board::Scenario{}, 1);
        boatsim::ImageFirmware image(board, path);
    } catch (const std::exception &e) {
        throw CampaignError(e.what(), kFailed);
    }
}

// The workers, each a process of its own making one run and shrinking its failure, and the
// runs' lines into the report as the workers end.
class Pool {
  public:
    Pool(const CampaignOptions &o, ReportWriter &report) : o_(o), report_(report) {}
    // Until every run of the shard is reported, or a stop signal.
    void run();

  private:
    struct Worker {
        boatsim::ChildProcess child;
        uint64_t run, seed;
        board::Scenario scenario;
        RunPlan plan;
        Clock::time_point started;
    };
    void start(uint64_t run);
    // One look at the workers: the lines of those that ended.
    void look();
    // Whether it ended; a forced verdict (a crash, a hang) if it did not end well.
    bool ended(Worker &w, bool readable, std::optional<Verdict> &forced) const;
    void finish(const Worker &w, std::optional<Verdict> forced);

    const CampaignOptions &o_;
    ReportWriter &report_;
    const double timeout_s_ = o_.run_timeout_s > 0 ? o_.run_timeout_s : 30 + o_.duration_s / 10;
    // A worker that outlives every attempt it may make is stuck in our own code.
    const double worker_limit_s_ = timeout_s_ * (o_.shrink_attempts + 2) + 10;
    std::vector<Worker> workers_;
};

void Pool::run() {
    uint64_t next = o_.shard - 1;
    while (!boatsim::stop_signal() && (next < o_.runs || !workers_.empty())) {
        while (workers_.size() < o_.jobs && next < o_.runs && !boatsim::stop_signal()) {
            start(next);
            next += o_.shards;
        }
        look();
    }
    // Each killed, then each waited for: a worker of a long run takes a while to end, and they
    // end together.
    for (Worker &w : workers_)
        w.child.kill();
    workers_.clear();
}

void Pool::start(uint64_t run) {
    const uint64_t seed = run_seed(o_.seed, run);
    board::Scenario scenario = o_.world ? random_world_scenario(seed, o_.duration_s)
                                        : random_scenario(seed, o_.duration_s);
    const RunPlan plan{o_.image_path, agrees(seed, o_.agree_percent), seed};
    auto body = [&](int out) {
        worker_out = out;
        std::fclose(stdin);
        boatsim::write_all(out, work(scenario, plan, o_, timeout_s_));
        return 0;
    };
    try {
        // A group of its own, so that stopping the campaign ends its runs too.
        boatsim::ChildProcess child(body, {true, -1});
        workers_.push_back({std::move(child), run, seed, std::move(scenario), plan, Clock::now()});
    } catch (const boatsim::ChildError &e) {
        throw CampaignError(e.what(), kFailed);
    }
}

void Pool::look() {
    std::vector<pollfd> polls;
    for (const Worker &w : workers_)
        polls.push_back({w.child.fd(), POLLIN, 0});
    const int ready = poll(polls.data(), polls.size(), 200);
    if (ready < 0 && errno != EINTR)
        throw CampaignError(std::string("poll: ") + std::strerror(errno), kFailed);
    std::vector<Worker> running;
    for (size_t k = 0; k < workers_.size(); ++k) {
        Worker &w = workers_[k];
        std::optional<Verdict> forced;
        const bool readable = ready > 0 && (polls[k].revents & (POLLIN | POLLHUP | POLLERR));
        if (!ended(w, readable, forced)) {
            running.push_back(std::move(w));
            continue;
        }
        // Stopped: the run is not reported, nor any other still to write (a long run's line
        // takes a while to make, and the stop must not wait for them).
        if (boatsim::stop_signal())
            continue;
        finish(w, forced);
    }
    workers_ = std::move(running);
}

bool Pool::ended(Worker &w, bool readable, std::optional<Verdict> &forced) const {
    bool done = readable && !w.child.take();
    if (!done && seconds_since(w.started) > worker_limit_s_) {
        w.child.kill();
        done = true;
        forced = Verdict{"timeout", 0, "the run and its shrinking still going, killed",
                         "an end within the runs' limits"};
    }
    if (!done)
        return false;
    const int status = w.child.wait();
    if (!forced && WIFSIGNALED(status)) {
        forced = Verdict{"crash", 0, "worker killed by " + boatsim::signal_name(WTERMSIG(status)),
                         "a run to the end"};
    }
    return true;
}

void Pool::finish(const Worker &w, std::optional<Verdict> forced) {
    json result;
    try {
        if (!forced)
            result = json::parse(w.child.output());
    } catch (const std::exception &) {
        forced = Verdict{"crash", 0, "the worker's result was cut short", "a whole verdict"};
    }
    if (!forced && !result.contains("verdict"))
        forced = Verdict{"crash", 0, "the worker's result had no verdict", "a whole verdict"};
    RunRecord r{w.run,      o_.seed, w.seed, o_.runs, o_.shards, firmware_name(w.plan),
                w.scenario, {},      {},     0,       0};
    r.verdict = forced ? *forced : verdict_from(result.at("verdict"));
    if (!r.verdict.held() && result.contains("shrunk")) {
        r.shrunk = result["shrunk"].get<std::string>();
        r.shrink_attempts = result.value("shrink_attempts", 0);
    }
    r.wall_s = forced ? seconds_since(w.started) : result.value("wall_s", 0.0);
    report_.add(r, [] { return boatsim::stop_signal() != 0; });
}
// The runs i < o.runs with i % shards == shard - 1.
uint64_t runs_in_shard(const CampaignOptions &o) {
    const uint64_t first = o.shard - 1;
    return first < o.runs ? (o.runs - first + o.shards - 1) / o.shards : 0;
}
}  // namespace

int run_campaign(const CampaignOptions &o, FILE *messages) {
    if (o.agree_percent > 0 && o.image_path.empty())
        throw CampaignError(
            "--agree needs --image: the image's link is compared with the host "
            "build's",
            kBadInput);
    check_image_apart(o);
    check_image(o.image_path);
    ReportWriter report(o.out_dir);
    const boatsim::StopOnSignal stop_on_signal;
    const auto start = Clock::now();
    Pool(o, report).run();
    report.close();
    char what[160];
    std::snprintf(what, sizeof what, "seed %llu, shard %llu/%llu, %g s %sruns, %s",
                  static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.shard),
                  static_cast<unsigned long long>(o.shards), o.duration_s, o.world ? "world " : "",
                  o.image_path.empty() ? "host build" : "image");
    const int stopped = boatsim::stop_signal();
    if (messages) {
        boatsim::terminal::fresh_line(messages, stopped == SIGINT);
        if (stopped) {
            std::fprintf(messages, "campaign: stopped after %llu of %llu runs (%s)\n",
                         static_cast<unsigned long long>(report.tally().runs()),
                         static_cast<unsigned long long>(runs_in_shard(o)),
                         boatsim::signal_name(stopped).c_str());
        }
    }
    report.tally().print(messages, what, seconds_since(start));
    if (stopped)
        return boatsim::exit_status::stopped_by(stopped);
    return report.tally().all_passed() ? 0 : kFailed;
}

}  // namespace campaign
