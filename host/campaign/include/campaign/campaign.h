// boatsim campaign: many random scenarios, each run with the boat's outside behaviour checked,
// on worker processes, into a report of one line per run.
#ifndef CAMPAIGN_CAMPAIGN_H
#define CAMPAIGN_CAMPAIGN_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "campaign/campaign_error.h"

namespace campaign {

struct CampaignOptions {
    uint64_t runs = 100;
    uint64_t seed = 1;
    double duration_s = 10;
    unsigned jobs = 1;
    std::string image_path;          // empty: the host build
    uint64_t shard = 1, shards = 1;  // runs i with i % shards == shard - 1
    double agree_percent = 0;        // runs also made on the other build, their link compared
    std::string out_dir;
    double run_timeout_s = 0;   // wall seconds a run may take; 0: 30 s plus a tenth of its length
    int shrink_attempts = 200;  // runs a failure's shrinking may try
    bool world = false;         // world runs: the boat sails, its sensors read the world
};

// The exit status: 0 every run held, 1 some failed, 128 + signal when stopped. The summary goes
// to `messages` (null: none). Throws CampaignError.
int run_campaign(const CampaignOptions &options, FILE *messages);

}  // namespace campaign

#endif
