// Which slice of a campaign this process runs: given as K/M, or taken from the environment of the
// engine that started it (a Kubernetes Indexed Job, a Slurm job array, GNU parallel, a GitLab CI
// job with `parallel:`), so that one command line serves every machine of a sharded campaign.
#ifndef CAMPAIGN_SHARD_H
#define CAMPAIGN_SHARD_H

#include <cstdint>
#include <functional>
#include <string>

namespace campaign {

struct Shard {
    uint64_t k = 1, m = 1;  // runs i with i % m == k - 1
    std::string source;     // where it came from, "Slurm (SLURM_ARRAY_TASK_ID=2, ...)"; "": given
};

// The variable a count comes from for the engines that give none of their own (Kubernetes, GNU
// parallel).
constexpr const char *kShardsVariable = "BOATSIM_SHARDS";

// --shard's value: "K/M", whole numbers with 1 <= K <= M, or "env": the one engine whose index
// variable `get` (getenv) has. Throws CampaignError (exit status 2) for a malformed value, no
// engine or two, a variable missing or malformed, and an index out of its range.
Shard parse_shard(const std::string &text, const std::function<const char *(const char *)> &get);

}  // namespace campaign

#endif
