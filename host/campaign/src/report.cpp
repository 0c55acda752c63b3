#include "campaign/report.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "campaign/campaign_error.h"
#include "campaign/generator.h"
#include "child_process.h"
#include "exit_status.h"
#include "report_files.h"

namespace campaign {

namespace {
using nlohmann::json;
namespace fs = std::filesystem;
using boatsim::exit_status::kBadInput;
using boatsim::exit_status::kFailed;

// Where a failed run's files go, below the report's directory.
std::string failure_name(uint64_t run) {
    return "failures/" + std::to_string(run);
}
constexpr const char *kFileKeys[] = {"scenario_file", "shrunk_file"};

json line_of(const RunRecord &r, const nlohmann::ordered_json &scenario) {
    json line = {{"run", r.run},
                 {"campaign_seed", r.campaign_seed},
                 {"seed", r.seed},
                 {"firmware", r.firmware},
                 {"scenario", json(scenario)},
                 {"simulated_s", r.verdict.simulated_s},
                 {"wall_s", r.wall_s}};
    if (r.campaign_runs > 0) {
        line["campaign_runs"] = r.campaign_runs;
        line["shards"] = r.shards;
    }
    const Verdict &v = r.verdict;
    if (v.held()) {
        line["verdict"] = "ok";
        return line;
    }
    const std::string name = failure_name(r.run);
    json verdict = {{"invariant", v.invariant},
                    {"t_s", v.t_s},
                    {"seen", v.seen},
                    {"expected", v.expected},
                    {"scenario_file", name + ".json"}};
    if (!r.shrunk.empty()) {
        verdict["shrunk_file"] = name + ".min.json";
        verdict["shrink_attempts"] = r.shrink_attempts;
    }
    line["verdict"] = verdict;
    return line;
}

// A line as a campaign writes it; its files where the campaign puts them, and nowhere else.
bool is_report_line(const json &line) {
    auto number = [](const json &j, const char *key) {
        return j.contains(key) && j[key].is_number();
    };
    auto text = [](const json &j, const char *key) {
        return j.contains(key) && j[key].is_string();
    };
    if (!line.is_object() || !line.contains("run") || !line["run"].is_number_unsigned() ||
        !line.contains("campaign_seed") || !line["campaign_seed"].is_number_unsigned() ||
        !line.contains("scenario") || !line["scenario"].is_object() ||
        !number(line["scenario"], "duration_s") || !number(line, "simulated_s") ||
        !number(line, "wall_s") || !line.contains("verdict"))
        return false;
    // The campaign's size, on the lines of a campaign that says it: runs in all, and shards.
    if (line.contains("campaign_runs") || line.contains("shards")) {
        const json &runs = line.value("campaign_runs", json()),
                   &shards = line.value("shards", json());
        if (!runs.is_number_unsigned() || !shards.is_number_unsigned() || shards == 0 ||
            line["run"].get<uint64_t>() >= runs.get<uint64_t>())
            return false;
    }
    const json &v = line["verdict"];
    if (v == "ok")
        return true;
    const std::string name = failure_name(line["run"].get<uint64_t>());
    return v.is_object() && text(v, "invariant") && number(v, "t_s") && text(v, "seen") &&
           text(v, "expected") && v.value("scenario_file", json()) == name + ".json" &&
           (!v.contains("shrunk_file") || v["shrunk_file"] == name + ".min.json");
}

// After a stop the campaign ends soon: a long run's document, millions of nodes, is left to the
// process's exit, as freeing it node by node takes about half a second.
template <class Tree>
void left_to_the_exit(Tree &&tree) {
    static auto *const kept = new std::vector<std::shared_ptr<void>>;
    kept->push_back(std::make_shared<Tree>(std::move(tree)));
}

// "seed 9, 2 s runs, 14 runs in 3 shards", from a campaign's key.
std::string campaign_named(const json &key) {
    std::string named = "seed " + dump(key[0]) + ", " + dump(key[1]) + " s runs";
    if (!key[2].is_null())
        named += ", " + dump(key[2]) + " runs in " + dump(key[3]) + " shards";
    return named;
}

// The lines of the reports in `dirs`, by run, each with the directory it came from; checked.
using Lines = std::map<uint64_t, std::pair<json, std::string>>;

void read_report(const std::string &dir, Lines &lines, std::optional<json> &campaign,
                 size_t line_limit) {
    const std::string path = (fs::path(dir) / "report.jsonl").string();
    LineReader in(open_to_read(dir, "report.jsonl"), "--merge " + path, line_limit);
    std::string text;
    while (in.next(text)) {
        const size_t number = in.number();
        const std::string where = path + ":" + std::to_string(number);
        json line;
        try {
            line = json::parse(text);
        } catch (const std::exception &) {
        }
        if (!is_report_line(line))
            throw CampaignError("--merge " + where + ": not a campaign's report line", kBadInput);
        const uint64_t run = line["run"].get<uint64_t>();
        // Shards of one campaign share its seed, its runs' length and its size.
        const json key = {line["campaign_seed"], line["scenario"]["duration_s"],
                          line.value("campaign_runs", json()), line.value("shards", json())};
        if (campaign && *campaign != key)
            throw CampaignError("--merge " + where + ": a run of another campaign (" +
                                    campaign_named(key) + ") than the others (" +
                                    campaign_named(*campaign) + ")",
                                kBadInput);
        campaign = key;
        if (lines.count(run) != 0)
            throw CampaignError("--merge " + where + ": run " + std::to_string(run) +
                                    " is also in " + lines[run].second,
                                kBadInput);
        lines[run] = {std::move(line), dir};
    }
}

// Every run of a campaign whose lines say its size, or the shards short of runs named: a shard
// that failed, was stopped or was never given must not pass for a smaller whole campaign.
void check_whole(const Lines &lines, const json &campaign) {
    if (campaign[2].is_null())
        return;  // lines of a campaign made before they said its size
    const uint64_t runs = campaign[2].get<uint64_t>(), shards = campaign[3].get<uint64_t>();
    if (lines.size() == runs)
        return;
    std::map<uint64_t, uint64_t> present;  // by shard, 1-based
    for (const auto &entry : lines)
        ++present[entry.first % shards + 1];
    std::string short_of;
    uint64_t named = 0, missing = 0;
    for (uint64_t k = 1; k <= std::min(shards, runs); ++k) {
        const uint64_t expected = (runs - k + shards) / shards, has = present[k];
        if (has == expected)
            continue;
        ++missing;
        if (++named > 8)
            continue;
        short_of += (short_of.empty() ? "" : ", ") + std::string("shard ") + std::to_string(k) +
                    "/" + std::to_string(shards) + " has " + std::to_string(has) + " of its " +
                    std::to_string(expected) + " runs";
    }
    if (missing > 8)
        short_of += " and " + std::to_string(missing - 8) + " more shards";
    throw CampaignError("--merge: not the whole campaign of " + std::to_string(runs) +
                            " runs, only " + std::to_string(lines.size()) + ": " + short_of +
                            " (a shard that failed, was stopped or was not given)",
                        kBadInput);
}

// A failure's files named in its line, as paths in the directory the line came from.
std::vector<std::string> failure_files(const json &line) {
    std::vector<std::string> names;
    const json &v = line["verdict"];
    for (const char *key : kFileKeys) {
        if (v.is_object() && v.contains(key))
            names.push_back(v[key].get<std::string>());
    }
    return names;
}
}  // namespace

std::string dump(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Tally::add(const json &line) {
    ++runs_;
    simulated_s_ += line.value("simulated_s", 0.0);
    run_wall_s_ += line.value("wall_s", 0.0);
    const json &v = line.at("verdict");
    if (v.is_string())
        ++passed_;
    else
        ++failed_[v.at("invariant").get<std::string>()];
}

void Tally::print(FILE *out, const std::string &what, double wall_s) const {
    if (!out)
        return;
    std::fprintf(out, "campaign: %s: %llu runs, %llu passed, %llu failed\n", what.c_str(),
                 static_cast<unsigned long long>(runs_), static_cast<unsigned long long>(passed_),
                 static_cast<unsigned long long>(runs_ - passed_));
    if (!failed_.empty()) {
        std::fprintf(out, "  %-12s %8s\n", "invariant", "failed");
        for (const auto &[invariant, n] : failed_)
            std::fprintf(out, "  %-12s %8llu\n", invariant.c_str(),
                         static_cast<unsigned long long>(n));
    }
    if (wall_s > 0) {
        std::fprintf(out,
                     "campaign: %.1f s wall time, %.1f runs/s, %.0f simulated s per wall s "
                     "(%.1f simulated s in all)\n",
                     wall_s, static_cast<double>(runs_) / wall_s, simulated_s_ / wall_s,
                     simulated_s_);
    } else {
        std::fprintf(out, "campaign: %.1f simulated s, %.1f s of runs' wall time\n", simulated_s_,
                     run_wall_s_);
    }
}

ReportWriter::ReportWriter(const std::string &dir)
    : dir_(dir), out_(std::make_unique<OutDir>(dir)) {
    Fd fd = out_->create_report();
    file_ = fdopen(fd.get(), "w");
    if (!file_)
        throw CampaignError("--out " + dir + ": cannot be written (" + std::strerror(errno) + ")",
                            kBadInput);
    fd.release();
}

ReportWriter::~ReportWriter() {
    if (file_)
        std::fclose(file_);
}

bool ReportWriter::add(const RunRecord &r, const std::function<bool()> &stopped) {
    // Made once for the line and the failure's file: a long run's takes a while, and a stop
    // between the steps leaves the run out, its line unwritten.
    if (stopped && stopped())
        return false;
    std::optional<nlohmann::ordered_json> document = scenario_document(r.scenario, stopped);
    if (!document)
        return false;
    if (stopped && stopped()) {
        left_to_the_exit(std::move(*document));
        return false;
    }
    const nlohmann::ordered_json &scenario = *document;
    json l = line_of(r, scenario);
    if (!r.verdict.held()) {
        const std::string name = failure_name(r.run);
        file(name + ".json", scenario.dump());
        if (!r.shrunk.empty())
            file(name + ".min.json", r.shrunk);
    }
    const bool written = !(stopped && stopped());
    if (written)
        line(l);
    if (stopped && stopped()) {
        left_to_the_exit(std::move(*document));
        left_to_the_exit(std::move(l));
    }
    return written;
}

void ReportWriter::line(const json &j) {
    const std::string text = dump(j) + "\n";
    // A line no merge would read back is not written.
    if (text.size() - 1 > kLineLimit)
        throw CampaignError("--out " + dir_ + ": run " + dump(j.value("run", json())) +
                                "'s line would be " + std::to_string(text.size() - 1) +
                                " bytes, more than a report's line may hold (" +
                                std::to_string(kLineLimit) + ")",
                            kFailed);
    if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0)
        fail();
    tally_.add(j);
}

void ReportWriter::file(const std::string &name, const std::string &text) {
    if (!boatsim::write_all(out_->create(name).get(), text + "\n"))
        fail();
}

void ReportWriter::copy(const std::string &name, const Fd &from) {
    if (!copy_all(from.get(), out_->create(name).get()))
        fail();
}

void ReportWriter::close() {
    if (std::fclose(file_) != 0) {
        file_ = nullptr;
        fail();
    }
    file_ = nullptr;
}

void ReportWriter::fail() const {
    throw CampaignError("--out " + dir_ + ": writing failed (" + std::strerror(errno) + ")",
                        kFailed);
}

int merge_campaigns(const std::vector<std::string> &dirs, const std::string &out_dir,
                    FILE *messages, size_t line_limit) {
    Lines lines;
    std::optional<json> campaign;
    for (const std::string &dir : dirs)
        read_report(dir, lines, campaign, line_limit);
    if (!campaign)
        throw CampaignError("--merge: no run in the reports given, nothing to merge", kBadInput);
    check_whole(lines, *campaign);
    // Every failure's files are there, regular files, before anything is written.
    for (const auto &[run, entry] : lines) {
        for (const std::string &name : failure_files(entry.first))
            open_to_read(entry.second, name);
    }
    ReportWriter report(out_dir);
    for (auto &[run, entry] : lines) {
        for (const std::string &name : failure_files(entry.first))
            report.copy(name, open_to_read(entry.second, name));
        // Whole, the campaign is what one unsharded would have written.
        if (entry.first.contains("shards"))
            entry.first["shards"] = 1;
        report.line(entry.first);
    }
    report.close();
    report.tally().print(messages, "merged " + std::to_string(dirs.size()) + " reports", 0);
    return report.tally().all_passed() ? 0 : kFailed;
}

}  // namespace campaign
