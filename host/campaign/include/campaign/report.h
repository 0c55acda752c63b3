// A campaign's report: DIR/report.jsonl, one line per run, and DIR/failures/ with each failed
// run's scenario (N.json) and its shrunk form (N.min.json). This module alone knows the line's
// shape: it writes lines, checks lines read back, tallies them, and merges shards' reports.
#ifndef CAMPAIGN_REPORT_H
#define CAMPAIGN_REPORT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board/scenario.h"
#include "campaign/verdict.h"

namespace campaign {

// One run as its line tells it.
struct RunRecord {
    uint64_t run = 0, campaign_seed = 0, seed = 0;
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

    // The run's line, and its failure's files. Throws CampaignError.
    void add(const RunRecord &record);
    void close();
    const Tally &tally() const { return tally_; }

  private:
    friend int merge_campaigns(const std::vector<std::string> &, const std::string &, FILE *);
    void line(const nlohmann::json &j);
    void file(const std::string &name, const std::string &text);
    [[noreturn]] void fail() const;

    std::string dir_;
    FILE *file_ = nullptr;
    Tally tally_;
};

// Joins the reports (and failures) of campaigns, shards of one, into `out_dir`; a run index
// found twice is an error. The exit status: 0 every run held, 1 some failed. Throws
// CampaignError.
int merge_campaigns(const std::vector<std::string> &dirs, const std::string &out_dir,
                    FILE *messages);

}  // namespace campaign

#endif
