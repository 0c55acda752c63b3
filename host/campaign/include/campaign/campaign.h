// boatsim campaign: many random scenarios, each run with the boat's outside behaviour checked,
// on worker processes, into a report of one line per run.
#ifndef CAMPAIGN_CAMPAIGN_H
#define CAMPAIGN_CAMPAIGN_H

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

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
};

// Bad input found before any run (exit status 2), or a run that cannot be made at all (1).
class CampaignError : public std::runtime_error {
  public:
    CampaignError(const std::string &message, int status)
        : std::runtime_error(message), status(status) {}
    int status;
};

// The exit status: 0 every run held, 1 some failed, 128 + signal when stopped. The summary goes
// to `messages` (null: none). Throws CampaignError.
int run_campaign(const CampaignOptions &options, FILE *messages);

// Joins the reports (and failures) of campaigns, shards of one, into `out_dir`; a run index
// found twice is an error. The exit status as for a campaign.
int merge_campaigns(const std::vector<std::string> &dirs, const std::string &out_dir,
                    FILE *messages);

}  // namespace campaign

#endif
