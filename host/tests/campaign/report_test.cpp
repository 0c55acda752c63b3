// The campaign's report as its one module writes it: each run's line and its failure's files,
// lines that a merge of shards takes back as they were, and a summary that counts what it holds.
#include "campaign/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "campaign/campaign_error.h"
#include "campaign/generator.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Writes campaign reports into a scratch directory, reads them back as plain text and checks them
// against the records they were made from. record() builds a run, a ReportWriter puts it in a
// shard's report.jsonl, merge_campaigns joins the shards, and slurp and lines_of fetch the result.
// Each writer is closed or destroyed before its report is read. The tally is tested apart from the
// disk, on JSON lines made in memory.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string here, not an error, so a lost file shows
    // up as a failed comparison in the caller.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const fs::path &path) {
    std::istringstream in(slurp(path));
    std::vector<std::string> lines;
    // getline drops the newline, so sizes taken from these lines do not count it, and a missing
    // newline at the end of the file goes unnoticed.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An empty invariant makes a run that held. The seed follows from the run's number, so a number
// gives the same scenario each time; the shrunk one is that scenario cut from 4 s to 1.5 s, not
// the result of a real shrink.
campaign::RunRecord record(uint64_t run, const char *invariant, const char *seen, bool shrunk) {
    campaign::RunRecord r;
    r.run = run;
    r.campaign_seed = 9;
    r.seed = campaign::run_seed(9, run);
    r.firmware = "host build";
    r.scenario = campaign::random_scenario(r.seed, 4);
    r.verdict = {invariant, 1.25, seen, "something else", 4};
    if (shrunk) {
        board::Scenario small = r.scenario;
        small.duration_s = 1.5;
        r.shrunk = campaign::scenario_json(small);
        r.shrink_attempts = 12;
    }
    r.wall_s = 0.5;
    return r;
}

class CampaignReport : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. The directory is cleared
        // but not created: the writers have to make it themselves.
        dir_ = fs::temp_directory_path() / ("report_test_" + std::to_string(getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(CampaignReport, AMergeOfShardsGivesBackEachLineAndFileAsWritten) {
    // Two shards, with a run that held, failures shrunk and not, and bytes that are no UTF-8.
    const std::vector<std::vector<campaign::RunRecord>> shards = {
        {record(0, "", "", false), record(2, "servo", "a 7% duty", true)},
        {record(1, "link", "\xff\xfe bytes", false), record(3, "", "", false)}};
    for (size_t k = 0; k < shards.size(); ++k) {
        campaign::ReportWriter report((dir_ / std::to_string(k)).string());
        for (const campaign::RunRecord &r : shards[k])
            report.add(r);
        report.close();
        EXPECT_EQ(report.tally().runs(), 2u);
    }
    const fs::path merged = dir_ / "merged";
    EXPECT_EQ(campaign::merge_campaigns({(dir_ / "0").string(), (dir_ / "1").string()},
                                        merged.string(), nullptr),
              1)
        << "two runs failed";

    const std::vector<std::string> a = lines_of(dir_ / "0/report.jsonl");
    const std::vector<std::string> b = lines_of(dir_ / "1/report.jsonl");
    // Shard 0 holds runs 0 and 2, shard 1 runs 1 and 3, so the merged order is by run number, not
    // one shard after the other.
    EXPECT_EQ(lines_of(merged / "report.jsonl"),
              (std::vector<std::string>{a[0], b[0], a[1], b[1]}));
    for (const std::string &text : lines_of(merged / "report.jsonl")) {
        // The parser throws on ill-formed UTF-8, so run 1's \xff\xfe must have been written in
        // some other form to get past here.
        const json line = json::parse(text);  // valid JSON, whatever the bytes seen
        const uint64_t run = line.at("run");
        // Undoes the split above: run 2 is shards[0][1], the servo failure, and run 1 is
        // shards[1][0], the link failure.
        const campaign::RunRecord &r = shards[run % 2][run / 2];
        EXPECT_EQ(line.at("seed"), r.seed);
        EXPECT_EQ(board::parse_scenario(line.at("scenario").dump(), "line").duration_s, 4);
        if (r.verdict.held()) {
            EXPECT_EQ(line.at("verdict"), "ok");
            continue;
        }
        const json &v = line.at("verdict");
        EXPECT_EQ(v.at("invariant"), r.verdict.invariant);
        // The file's name is taken relative to the merged directory, so the merge must have
        // brought the file along with the line.
        EXPECT_EQ(slurp(merged / v.at("scenario_file").get<std::string>()),
                  campaign::scenario_json(r.scenario) + "\n");
        EXPECT_EQ(v.contains("shrunk_file"), !r.shrunk.empty());
        if (!r.shrunk.empty()) {
            EXPECT_EQ(slurp(merged / v.at("shrunk_file").get<std::string>()), r.shrunk + "\n");
            EXPECT_EQ(v.at("shrink_attempts"), 12);
        }
    }
}

TEST_F(CampaignReport, NeverWritesOverAReport) {
    {
        // Not closed by hand: the end of the block destroys the writer, and its line must still be
        // in the report afterwards.
        campaign::ReportWriter first(dir_.string());
        first.add(record(0, "", "", false));
    }
    try {
        campaign::ReportWriter second(dir_.string());
        FAIL() << "a second report in the same directory";
    } catch (const campaign::CampaignError &e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(std::string(e.what()).find("already holds"), std::string::npos) << e.what();
    }
    EXPECT_EQ(lines_of(dir_ / "report.jsonl").size(), 1u);
}

// A merge reads no line longer than its limit, so that a report of one endless line cannot take
// the machine's memory; a line of just the limit is read.
TEST_F(CampaignReport, AMergeRefusesALineLongerThanItsLimitAndNamesIt) {
    const fs::path shard = dir_ / "shard";
    {
        campaign::ReportWriter report(shard.string());
        report.add(record(0, "", "", false));
        report.add(record(1, "", "", false));
        report.close();
    }
    const std::vector<std::string> lines = lines_of(shard / "report.jsonl");
    const size_t longest = std::max(lines[0].size(), lines[1].size());
    const std::string where = (shard / "report.jsonl").string() + ":";
    struct Case {
        const char *what;
        std::string tail;  // added to the report
        size_t limit;
        std::string message;  // empty: merged
    };
    const Case cases[] = {
        {"at the limit", "", longest, ""},
        {"past the limit", "", longest - 1,
         where + (lines[0].size() == longest ? "1" : "2") + ": a line longer than " +
             std::to_string(longest - 1) + " bytes"},
        {"a last line with no end", std::string(longest + 1, ' '), longest,
         where + "3: a line longer than " + std::to_string(longest) + " bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the merge opens it.
        std::ofstream(shard / "report.jsonl", std::ios::binary) << lines[0] << "\n"
                                                                << lines[1] << "\n"
                                                                << c.tail;
        const fs::path merged = dir_ / "merged";
        // The first case leaves a merged directory behind, which would break the check below that
        // a refused merge makes none.
        fs::remove_all(merged);
        try {
            EXPECT_EQ(
                campaign::merge_campaigns({shard.string()}, merged.string(), nullptr, c.limit), 0);
            EXPECT_TRUE(c.message.empty());
            EXPECT_EQ(lines_of(merged / "report.jsonl"), lines);
        } catch (const campaign::CampaignError &e) {
            EXPECT_EQ(e.status, 2);
            EXPECT_FALSE(c.message.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_FALSE(fs::exists(merged));
        }
    }
}

TEST(CampaignTally, CountsFailuresByInvariant) {
    campaign::Tally tally;
    for (const char *verdict : {"ok", "servo", "ok", "servo", "link"}) {
        json line = {{"simulated_s", 2.0}, {"wall_s", 0.25}};
        line["verdict"] = std::string(verdict) == "ok" ? json("ok") : json{{"invariant", verdict}};
        tally.add(line);
    }
    char text[512] = {};
    // One byte less than the buffer is offered, so the last zero stays and the text is terminated;
    // fclose flushes it before it is compared.
    FILE *out = fmemopen(text, sizeof text - 1, "w");
    tally.print(out, "five", 0);
    std::fclose(out);
    // Five runs of 0.25 s make 1.25, an exact tie in binary, which printf rounds to the even
    // digit: 1.2, not 1.3. link comes before servo although servo failed first.
    EXPECT_EQ(std::string(text),
              "campaign: five: 5 runs, 2 passed, 3 failed\n"
              "  invariant      failed\n"
              "  link                1\n"
              "  servo               2\n"
              "campaign: 10.0 simulated s, 1.2 s of runs' wall time\n");
    EXPECT_FALSE(tally.all_passed());
}

}  // namespace
