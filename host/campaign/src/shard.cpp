#include "campaign/shard.h"

#include <optional>
#include <vector>

#include "campaign/campaign_error.h"
#include "exit_status.h"

namespace campaign {

namespace {
using boatsim::exit_status::kBadInput;
using Get = std::function<const char *(const char *)>;

[[noreturn]] void refuse(const std::string &why) {
    throw CampaignError("--shard env: " + why, kBadInput);
}

// Up to 18 decimal digits: a count or an index no engine exceeds, that never overflows.
std::optional<uint64_t> whole(const std::string &text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

// The variables an engine was read from, "NAME=VALUE, ...", for messages and the summary.
class Reading {
  public:
    Reading(const Get &get, const char *engine) : get_(get), engine_(engine) {}
    bool has(const char *name) const { return get_(name) != nullptr; }
    // A whole number in `name`; `need`: its absence is an error, else nullopt.
    std::optional<uint64_t> number(const char *name, bool need) {
        const char *value = get_(name);
        if (!value) {
            if (need)
                refuse(engine_ + " sets " + said() + " but not " + name);
            return std::nullopt;
        }
        const auto n = whole(value);
        if (!n)
            refuse(std::string(name) + ": expected a whole number, got \"" + value + "\"");
        said_ += (said_.empty() ? "" : ", ") + std::string(name) + "=" + value;
        return n;
    }
    std::string said() const { return said_; }
    std::string source() const { return engine_ + " (" + said_ + ")"; }

  private:
    const Get &get_;
    std::string engine_, said_;
};

// BOATSIM_SHARDS, where the engine gives no count; where it does, BOATSIM_SHARDS may only agree.
uint64_t count(Reading &r, std::optional<uint64_t> own, const char *own_name) {
    const std::optional<uint64_t> ours = r.number(kShardsVariable, !own);
    if (own && ours && *own != *ours)
        refuse(std::string(own_name) + " and " + kShardsVariable + " disagree (" + r.said() + ")");
    const uint64_t m = own ? *own : *ours;
    if (m == 0)
        refuse("a count of 0 shards (" + r.said() + ")");
    return m;
}

// `index` from `first` (0 or 1) on, as shard K of M.
Shard shard_at(Reading &r, uint64_t index, uint64_t first, uint64_t m) {
    if (index < first || index - first >= m)
        refuse("shard index out of range, " + std::to_string(first) + " to " +
               std::to_string(m - 1 + first) + " (" + r.said() + ")");
    return {index - first + 1, m, r.source()};
}

// An engine that gives an index from `first` on, and no count: BOATSIM_SHARDS is the count.
Shard counted_by_us(const Get &get, const char *engine, const char *index, uint64_t first) {
    Reading r(get, engine);
    const uint64_t at = *r.number(index, true);
    return shard_at(r, at, first, count(r, std::nullopt, ""));
}

Shard kubernetes(const Get &get) {
    return counted_by_us(get, "Kubernetes", "JOB_COMPLETION_INDEX", 0);
}

// An array of COUNT tasks from MIN by STEP: --array=0-7, 1-8 or 0-14:2, but not a list like 1,3,8
// whose tasks' places cannot be told from their ids.
Shard slurm(const Get &get) {
    Reading r(get, "Slurm");
    const uint64_t id = *r.number("SLURM_ARRAY_TASK_ID", true);
    const uint64_t tasks = *r.number("SLURM_ARRAY_TASK_COUNT", true);
    const uint64_t min = *r.number("SLURM_ARRAY_TASK_MIN", true);
    const uint64_t step = r.number("SLURM_ARRAY_TASK_STEP", false).value_or(1);
    const std::optional<uint64_t> max = r.number("SLURM_ARRAY_TASK_MAX", false);
    const uint64_t m = count(r, tasks, "SLURM_ARRAY_TASK_COUNT");
    if (step == 0 || (max && *max != min + (m - 1) * step) || id < min || (id - min) % step != 0)
        refuse("not a task of an evenly stepped array (" + r.said() +
               "); give --shard K/M for a list of task ids");
    return shard_at(r, (id - min) / step, 0, m);
}

// The job's sequence number {#}, not its slot {%}: a slot runs one job after another.
Shard gnu_parallel(const Get &get) {
    return counted_by_us(get, "GNU parallel", "PARALLEL_SEQ", 1);
}

Shard gitlab(const Get &get) {
    Reading r(get, "GitLab CI");
    const uint64_t index = *r.number("CI_NODE_INDEX", true);
    const uint64_t total = *r.number("CI_NODE_TOTAL", true);
    return shard_at(r, index, 1, count(r, total, "CI_NODE_TOTAL"));
}

struct Engine {
    const char *name;
    const char *index;  // set in a sharded job only: the engine is there when it is
    Shard (*read)(const Get &);
};
constexpr Engine kEngines[] = {
    {"Kubernetes", "JOB_COMPLETION_INDEX", kubernetes},
    {"Slurm", "SLURM_ARRAY_TASK_ID", slurm},
    {"GNU parallel", "PARALLEL_SEQ", gnu_parallel},
    {"GitLab CI", "CI_NODE_INDEX", gitlab},
};

Shard from_environment(const Get &get) {
    std::vector<const Engine *> present;
    std::string names;
    for (const Engine &e : kEngines) {
        if (get(e.index)) {
            present.push_back(&e);
            names += (names.empty() ? "" : " and ") + std::string(e.name) + " (" + e.index + "=" +
                     get(e.index) + ")";
        }
    }
    if (present.size() > 1)
        refuse("both " + names + " set a shard; give --shard K/M");
    if (present.empty()) {
        std::string looked;
        for (const Engine &e : kEngines)
            looked += (looked.empty() ? "" : ", ") + std::string(e.index);
        refuse(std::string("no engine's shard index is set (") + looked + ")" +
               (get(kShardsVariable) ? std::string(", only ") + kShardsVariable : ""));
    }
    return present.front()->read(get);
}
}  // namespace

Shard parse_shard(const std::string &text, const Get &get) {
    if (text == "env")
        return from_environment(get);
    const size_t slash = text.find('/');
    const auto k = whole(text.substr(0, slash)),
               m = slash == std::string::npos ? std::nullopt : whole(text.substr(slash + 1));
    if (!k || !m || *k < 1 || *k > *m)
        throw CampaignError(
            "--shard: expected K/M, whole numbers with 1 <= K <= M, or env, got \"" + text + "\"",
            kBadInput);
    return {*k, *m, ""};
}

}  // namespace campaign
