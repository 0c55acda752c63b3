/*
 * Puts the campaign subcommand on the command line and carries it out. add_campaign_command comes
 * first: it binds the options to fields of the CampaignCommand, which must therefore outlive the
 * parsing, and stores the subcommand's pointer. After parsing, campaign_command refuses misplaced
 * or empty options and hands over to run_or_merge, which either joins existing reports or works
 * out the shard and runs the campaign. The result is an exit status.
 */
#include "campaign_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "exit_status.h"
#include "campaign/shard.h"
#include "options.h"

namespace cli {

namespace {
using namespace boatsim::exit_status;

// Turns exceptions into exit statuses: a CampaignError brings its own, and another std::exception
// becomes kFailed.
int run_or_merge(CampaignCommand &c) {
    campaign::CampaignOptions &options = c.options;
    try {
        // required() on --out only makes sure that the option was given, so an empty value gets as
        // far as this.
        if (options.out_dir.empty()) {
            std::fprintf(stderr, "boatsim: --out: an empty path names no directory\n");
            return kBadInput;
        }
        if (!c.merge_dirs.empty())
            return campaign::merge_campaigns(c.merge_dirs, options.out_dir, stderr);
        // Reached only when not merging, so a merge never looks at the shard or the environment.
        // The lambda gives parse_shard its way to read environment variables.
        const campaign::Shard shard =
            campaign::parse_shard(c.shard, [](const char *name) { return std::getenv(name); });
        options.shard = shard.k;
        options.shards = shard.m;
        if (!shard.source.empty())
            std::fprintf(stderr, "campaign: shard %llu/%llu from %s\n",
                         static_cast<unsigned long long>(shard.k),
                         static_cast<unsigned long long>(shard.m), shard.source.c_str());
        return campaign::run_campaign(options, stderr);
    } catch (const campaign::CampaignError &e) {
        std::fprintf(stderr, "boatsim: %s\n", e.what());
        return e.status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "boatsim: campaign: %s\n", e.what());
        return kFailed;
    }
}
}  // namespace

void add_campaign_command(CLI::App &app, CampaignCommand &c) {
    campaign::CampaignOptions &cam = c.options;
    c.command = app.add_subcommand(
        "campaign",
        "Sail many random scenarios on worker processes, each checked from the pins and the "
        "link; one line per run in DIR/report.jsonl, a summary on stderr");
    CLI::App &cmd = *c.command;
    std::vector<CLI::Option *> run_options;
    run_options.push_back(cmd.add_option("--runs", cam.runs, "Runs in the campaign")
                              ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 62))
                              ->capture_default_str());
    run_options.push_back(cmd.add_option("--seed", cam.seed, "The campaign's seed")
                              ->check(whole_number())
                              ->capture_default_str());
    run_options.push_back(
        cmd.add_option("--duration", cam.duration_s, "Simulated seconds of each run")
            ->check(duration_seconds())
            ->capture_default_str());
    // hardware_concurrency may return 0 when the number of cores is unknown, hence the floor of 1.
    // It is set before parsing, so a --jobs on the command line replaces it.
    cam.jobs = std::max(1u, std::thread::hardware_concurrency());
    run_options.push_back(
        cmd.add_option("--jobs", cam.jobs, "Worker processes (default: the cores)")
            ->check(CLI::Range(1u, 1024u)));
    run_options.push_back(
        cmd.add_option("--image", cam.image_path, "Run the campaign on this image"));
    // K counts from 1 while runs count from 0: 2/4 takes the runs with i % 4 == 1, that is 1, 5, 9
    // and so on.
    run_options.push_back(
        cmd.add_option("--shard", c.shard,
                       "K/M: only the K-th of M disjoint slices of the runs (runs i with i % M == "
                       "K - 1); env: K and M from a Kubernetes Indexed Job, a Slurm job array, "
                       "GNU parallel or a GitLab CI parallel job")
            ->capture_default_str());
    run_options.push_back(
        cmd.add_option("--agree", cam.agree_percent,
                       "Per cent of the runs also made on the host build, the two links "
                       "compared (needs --image)")
            ->check(number_in(0, 100, "a percentage from 0 to 100", "P")));
    run_options.push_back(
        cmd.add_option("--run-timeout", cam.run_timeout_s,
                       "Wall seconds one run may take before it counts as hung (default: 30 "
                       "plus a tenth of --duration)")
            ->check(number_in(0.001, 1e9, "seconds from 0.001 to 1e9", "S")));
    run_options.push_back(cmd.add_option("--shrink-attempts", cam.shrink_attempts,
                                         "Runs a failure's shrinking may try (0: none)")
                              ->check(CLI::Range(0, 1000000))
                              ->capture_default_str());
    run_options.push_back(cmd.add_flag(
        "--world", cam.world,
        "World runs: random winds, gusts and boats, the boat steered; their invariants too"));
    auto *merge = cmd.add_option("--merge", c.merge_dirs,
                                 "Join the reports of these campaign directories into --out")
                      ->expected(1, -1);
    // Giving --merge with one of these is a parse error, so no run option is silently ignored by a
    // merge. A new option for runs has to be pushed onto run_options to be covered; --out stays
    // off the list because both modes need it.
    for (auto *o : run_options)
        merge->excludes(o);
    cmd.add_option("--out", cam.out_dir, "Directory of the report and the failures")->required();
}

int campaign_command(const CLI::App &app, CampaignCommand &c) {
    // These are the parent's options, not the subcommand's. One given there would have no effect
    // on a campaign, so it is refused with a message.
    for (const CLI::Option *o : app.get_options()) {
        if (o->count() > 0) {
            std::fprintf(stderr,
                         "boatsim: %s belongs before no subcommand: campaign takes "
                         "its own options (boatsim campaign --help)\n",
                         o->get_name().c_str());
            return kBadInput;
        }
    }
    // An empty path alone looks the same as no --image at all; the option's count tells that it
    // was given, and the campaign does not start without the image asked for.
    if (c.command->get_option("--image")->count() > 0 && c.options.image_path.empty()) {
        std::fprintf(stderr, "boatsim: --image: an empty path names no image\n");
        return kFailed;
    }
    return run_or_merge(c);
}

}  // namespace cli
