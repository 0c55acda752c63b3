// --shard as given, and as each engine's environment gives it: the shard, where it came from, and
// every environment that cannot name one shard refused with what is wrong in it.
#include "campaign/shard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "campaign/campaign_error.h"

namespace {

// Runs parse_shard over a table of made-up environments and checks either the shard it returns or
// the error it throws. Each row holds the option's text, the variables that are set and the
// expected outcome; the test hands parse_shard a lookup into that row, so the process's real
// environment plays no part and a run inside a CI job gives the same result. The one test body
// serves both outcomes, with k telling which is expected. The rows cover four engines, which
// differ in where they start counting and in which variable gives the count.
struct ShardCase {
    const char *what;
    std::string text;
    // A variable left out of the map is unset, which is not the same as set to an empty string.
    std::map<std::string, std::string> env;
    // Shards count from 1, which leaves 0 free to mark a refusal; a row that expects a shard must
    // give both numbers.
    uint64_t k = 0, m = 0;  // 0: refused
    // Compared whole when it is the source, but only searched for when it is a refusal, so a
    // refusal's row can quote just the part that matters.
    std::string said;       // the source, or a part of the refusal
};

// GoogleTest finds this by its name and argument type and prints the row's short name in place of
// its raw bytes.
void PrintTo(const ShardCase &c, std::ostream *os) {
    *os << c.what;
}

class ShardFrom : public testing::TestWithParam<ShardCase> {};

TEST_P(ShardFrom, TheEnvironmentItIsGiven) {
    const ShardCase &c = GetParam();
    // Answers as getenv does, with null for an unset name. The pointer leads into the row's own
    // string, which outlives the call.
    const auto get = [&](const char *name) -> const char * {
        const auto it = c.env.find(name);
        return it == c.env.end() ? nullptr : it->second.c_str();
    };
    try {
        const campaign::Shard s = campaign::parse_shard(c.text, get);
        // Reached only when nothing was thrown, so a row that expects a refusal fails here and
        // shows the shard that was taken instead.
        EXPECT_NE(c.k, 0u) << "taken as " << s.k << "/" << s.m << " from " << s.source;
        EXPECT_EQ(s.k, c.k);
        EXPECT_EQ(s.m, c.m);
        EXPECT_EQ(s.source, c.said);
    } catch (const campaign::CampaignError &e) {
        // The other way round: a row that expects a shard fails here, with the refusal's own
        // words.
        EXPECT_EQ(c.k, 0u) << e.what();
        EXPECT_EQ(e.status, 2);
        // The text is checked as well as the status, since every refusal in the table has status 2
        // and a row could otherwise pass for the wrong reason.
        EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
}

// Task 5 of an array that starts at 0, so shard 6 of 8. It also stands behind the explicit 2/4,
// where it must be ignored.
const std::map<std::string, std::string> kSlurm = {
    {"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_COUNT", "8"}, {"SLURM_ARRAY_TASK_MIN", "0"}};

// Kubernetes counts from 0, so index 2 is shard 3 and index 8 of 8 is out of range; GNU parallel
// and GitLab count from 1, and their index is the shard. For Slurm it is the task's place in the
// array: (id - min) / step + 1, with a step of 1 when none is set. The stepped row gives (6 - 0) /
// 2 + 1 = 4 of 4; the list of ids would make 8 the eighth task of three, and is refused. The names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Engines, ShardFrom,
    testing::Values(
        ShardCase{"given", "3/8", {}, 3, 8, ""},
        ShardCase{"given_wins_over_the_environment", "2/4", kSlurm, 2, 4, ""},
        ShardCase{"given_out_of_range", "9/8", {}, 0, 0, "1 <= K <= M, or env"},
        ShardCase{"neither_given_nor_env", "environment", {}, 0, 0, "got \"environment\""},
        ShardCase{"kubernetes",
                  "env",
                  {{"JOB_COMPLETION_INDEX", "2"}, {"BOATSIM_SHARDS", "8"}},
                  3,
                  8,
                  "Kubernetes (JOB_COMPLETION_INDEX=2, BOATSIM_SHARDS=8)"},
        ShardCase{"kubernetes_without_a_count",
                  "env",
                  {{"JOB_COMPLETION_INDEX", "2"}},
                  0,
                  0,
                  "Kubernetes sets JOB_COMPLETION_INDEX=2 but not BOATSIM_SHARDS"},
        ShardCase{"kubernetes_past_its_count",
                  "env",
                  {{"JOB_COMPLETION_INDEX", "8"}, {"BOATSIM_SHARDS", "8"}},
                  0,
                  0,
                  "out of range, 0 to 7"},
        ShardCase{"slurm_from_0", "env", kSlurm, 6, 8,
                  "Slurm (SLURM_ARRAY_TASK_ID=5, SLURM_ARRAY_TASK_COUNT=8, "
                  "SLURM_ARRAY_TASK_MIN=0)"},
        ShardCase{"slurm_from_1",
                  "env",
                  {{"SLURM_ARRAY_TASK_ID", "1"},
                   {"SLURM_ARRAY_TASK_COUNT", "8"},
                   {"SLURM_ARRAY_TASK_MIN", "1"},
                   {"SLURM_ARRAY_TASK_MAX", "8"}},
                  1,
                  8,
                  "Slurm (SLURM_ARRAY_TASK_ID=1, SLURM_ARRAY_TASK_COUNT=8, "
                  "SLURM_ARRAY_TASK_MIN=1, SLURM_ARRAY_TASK_MAX=8)"},
        ShardCase{"slurm_stepped",
                  "env",
                  {{"SLURM_ARRAY_TASK_ID", "6"},
                   {"SLURM_ARRAY_TASK_COUNT", "4"},
                   {"SLURM_ARRAY_TASK_MIN", "0"},
                   {"SLURM_ARRAY_TASK_STEP", "2"},
                   {"SLURM_ARRAY_TASK_MAX", "6"}},
                  4,
                  4,
                  "Slurm (SLURM_ARRAY_TASK_ID=6, SLURM_ARRAY_TASK_COUNT=4, "
                  "SLURM_ARRAY_TASK_MIN=0, SLURM_ARRAY_TASK_STEP=2, SLURM_ARRAY_TASK_MAX=6)"},
        ShardCase{"slurm_a_list_of_ids",
                  "env",
                  {{"SLURM_ARRAY_TASK_ID", "8"},
                   {"SLURM_ARRAY_TASK_COUNT", "3"},
                   {"SLURM_ARRAY_TASK_MIN", "1"},
                   {"SLURM_ARRAY_TASK_MAX", "8"}},
                  0,
                  0,
                  "not a task of an evenly stepped array"},
        ShardCase{"slurm_without_its_min",
                  "env",
                  {{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_COUNT", "8"}},
                  0,
                  0,
                  "but not SLURM_ARRAY_TASK_MIN"},
        ShardCase{"slurm_and_a_count_that_disagrees",
                  "env",
                  {{"SLURM_ARRAY_TASK_ID", "5"},
                   {"SLURM_ARRAY_TASK_COUNT", "8"},
                   {"SLURM_ARRAY_TASK_MIN", "0"},
                   {"BOATSIM_SHARDS", "4"}},
                  0,
                  0,
                  "SLURM_ARRAY_TASK_COUNT and BOATSIM_SHARDS disagree"},
        ShardCase{"gnu_parallel",
                  "env",
                  {{"PARALLEL_SEQ", "8"}, {"PARALLEL_JOBSLOT", "2"}, {"BOATSIM_SHARDS", "8"}},
                  8,
                  8,
                  "GNU parallel (PARALLEL_SEQ=8, BOATSIM_SHARDS=8)"},
        ShardCase{"gnu_parallel_counts_from_1",
                  "env",
                  {{"PARALLEL_SEQ", "0"}, {"BOATSIM_SHARDS", "8"}},
                  0,
                  0,
                  "out of range, 1 to 8"},
        ShardCase{"a_job_slot_is_no_index",
                  "env",
                  {{"PARALLEL_JOBSLOT", "2"}, {"BOATSIM_SHARDS", "8"}},
                  0,
                  0,
                  "no engine's shard index is set"},
        ShardCase{"gitlab",
                  "env",
                  {{"CI_NODE_INDEX", "2"}, {"CI_NODE_TOTAL", "4"}},
                  2,
                  4,
                  "GitLab CI (CI_NODE_INDEX=2, CI_NODE_TOTAL=4)"},
        ShardCase{"gitlab_without_its_total",
                  "env",
                  {{"CI_NODE_INDEX", "2"}},
                  0,
                  0,
                  "GitLab CI sets CI_NODE_INDEX=2 but not CI_NODE_TOTAL"},
        // Every GitLab job has CI_NODE_TOTAL=1; without parallel: it has no CI_NODE_INDEX.
        ShardCase{"gnu_parallel_in_a_gitlab_job",
                  "env",
                  {{"CI_NODE_TOTAL", "1"}, {"PARALLEL_SEQ", "3"}, {"BOATSIM_SHARDS", "8"}},
                  3,
                  8,
                  "GNU parallel (PARALLEL_SEQ=3, BOATSIM_SHARDS=8)"},
        ShardCase{"two_engines",
                  "env",
                  {{"SLURM_ARRAY_TASK_ID", "5"}, {"PARALLEL_SEQ", "3"}},
                  0,
                  0,
                  "both Slurm (SLURM_ARRAY_TASK_ID=5) and GNU parallel (PARALLEL_SEQ=3)"},
        ShardCase{"no_engine", "env", {}, 0, 0, "no engine's shard index is set"},
        ShardCase{"a_count_alone",
                  "env",
                  {{"BOATSIM_SHARDS", "8"}},
                  0,
                  0,
                  "set (JOB_COMPLETION_INDEX, SLURM_ARRAY_TASK_ID, PARALLEL_SEQ, CI_NODE_INDEX), "
                  "only BOATSIM_SHARDS"},
        ShardCase{"an_index_in_words",
                  "env",
                  {{"JOB_COMPLETION_INDEX", "two"}, {"BOATSIM_SHARDS", "8"}},
                  0,
                  0,
                  "JOB_COMPLETION_INDEX: expected a whole number, got \"two\""},
        ShardCase{"a_negative_index",
                  "env",
                  {{"CI_NODE_INDEX", "-1"}, {"CI_NODE_TOTAL", "4"}},
                  0,
                  0,
                  "CI_NODE_INDEX: expected a whole number, got \"-1\""},
        ShardCase{"a_count_past_any_machine",
                  "env",
                  {{"PARALLEL_SEQ", "1"}, {"BOATSIM_SHARDS", "1234567890123456789"}},
                  0,
                  0,
                  "BOATSIM_SHARDS: expected a whole number"},
        ShardCase{"no_shards",
                  "env",
                  {{"PARALLEL_SEQ", "1"}, {"BOATSIM_SHARDS", "0"}},
                  0,
                  0,
                  "a count of 0 shards"}),
    [](const testing::TestParamInfo<ShardCase> &info) { return std::string(info.param.what); });

}  // namespace
