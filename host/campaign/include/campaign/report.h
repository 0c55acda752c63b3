// A campaign's report: DIR/report.jsonl, one line per run, and DIR/failures/ with each failed
// run's scenario (N.json) and its shrunk form (N.min.json). This module alone knows the line's
// shape: it writes lines, checks lines read back, tallies them, and merges shards' reports.
#ifndef CAMPAIGN_REPORT_H
#define CAMPAIGN_REPORT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board/scenario.h"
#include "campaign/verdict.h"

namespace campaign {

class Fd;
class OutDir;

// The most bytes a report's line may hold, its newline aside. A run of the longest duration,
// 1e6 s, writes a line of about 65 MB; a merge refuses a longer line than this one.
constexpr size_t kLineLimit = size_t{256} << 20;

// One run as its line tells it.
struct RunRecord {
    uint64_t run = 0, campaign_seed = 0, seed = 0;
    // The campaign's size: its runs in all (0: not said, as in a line from before) and shards.
    uint64_t campaign_runs = 0, shards = 1;
    std::string firmware;  // "host build", "image", "image and host build"
    board::Scenario scenario;
    Verdict verdict;
    std::string shrunk;  // a failure's shrunk scenario as a file's text; empty: not shrunk
    int shrink_attempts = 0;
    double wall_s = 0;
};

// Text from the firmware or the checker may be any bytes: invalid UTF-8 is replaced, so that the
// report stays valid JSON.
std::string dump(const nlohmann::json &j);

// The summary: runs, passed, failed by invariant, and the pace.
class Tally {
  public:
    void add(const nlohmann::json &line);
    // `wall_s` 0: a merge, whose pace is the runs' own wall time.
    void print(FILE *out, const std::string &what, double wall_s) const;
    uint64_t runs() const { return runs_; }
    bool all_passed() const { return runs_ == passed_; }

  private:
    uint64_t runs_ = 0, passed_ = 0;
    std::map<std::string, uint64_t> failed_;
    double simulated_s_ = 0, run_wall_s_ = 0;
};

class ReportWriter {
  public:
    // Makes `dir` if need be; it must hold no report already. Throws CampaignError.
    explicit ReportWriter(const std::string &dir);
    ~ReportWriter();
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    // The run's line, and its failure's files; false, and no line, if `stopped` (when given)
    // says so between the steps. Throws CampaignError.
    bool add(const RunRecord &record, const std::function<bool()> &stopped = {});
    void close();
    const Tally &tally() const { return tally_; }

  private:
    friend int merge_campaigns(const std::vector<std::string> &, const std::string &, FILE *,
                               size_t);
    void line(const nlohmann::json &j);
    void file(const std::string &name, const std::string &text);
    void copy(const std::string &name, const Fd &from);
    [[noreturn]] void fail() const;

    std::string dir_;
    std::unique_ptr<OutDir> out_;
    FILE *file_ = nullptr;
    Tally tally_;
};

// Joins the reports (and failures) of campaigns, shards of one, into `out_dir`; a run index
// found twice is an error, and so is a campaign short of runs, its shards short of them named
// (lines that do not say the campaign's size, from before they did, are joined as they are). Only
// regular files are read, none through a symbolic link, and no line longer than `line_limit`. The
// exit status: 0 every run held, 1 some failed. Throws CampaignError.
int merge_campaigns(const std::vector<std::string> &dirs, const std::string &out_dir,
                    FILE *messages, size_t line_limit = kLineLimit);

}  // namespace campaign

#endif
