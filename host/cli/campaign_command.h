// boatsim campaign: its options, checked, into the campaign's own; a merge of shards' reports.
#ifndef CLI_CAMPAIGN_COMMAND_H
#define CLI_CAMPAIGN_COMMAND_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "campaign/campaign.h"
#include "campaign/report.h"

namespace cli {

struct CampaignCommand {
    campaign::CampaignOptions options;  // the options land here directly, but for these
    std::vector<std::string> merge_dirs;
    std::string shard = "1/1";
    CLI::App *command = nullptr;
};

// The subcommand on `app`.
void add_campaign_command(CLI::App &app, CampaignCommand &c);

// The exit status, once the subcommand was parsed.
int campaign_command(const CLI::App &app, CampaignCommand &c);

}  // namespace cli

#endif
