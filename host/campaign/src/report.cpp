#include "campaign/report.h"

#include <cerrno>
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
    const json &v = line["verdict"];
    if (v == "ok")
        return true;
    const std::string name = failure_name(line["run"].get<uint64_t>());
    return v.is_object() && text(v, "invariant") && number(v, "t_s") && text(v, "seen") &&
           text(v, "expected") && v.value("scenario_file", json()) == name + ".json" &&
           (!v.contains("shrunk_file") || v["shrunk_file"] == name + ".min.json");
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
        // Shards of one campaign share its seed and its runs' length.
        const json key = {line["campaign_seed"], line["scenario"]["duration_s"]};
        if (campaign && *campaign != key)
            throw CampaignError("--merge " + where + ": a run of another campaign (seed " +
                                    dump(key[0]) + ", " + dump(key[1]) +
                                    " s runs) than the others (seed " + dump((*campaign)[0]) +
                                    ", " + dump((*campaign)[1]) + " s runs)",
                                kBadInput);
        campaign = key;
        if (lines.count(run) != 0)
            throw CampaignError("--merge " + where + ": run " + std::to_string(run) +
                                    " is also in " + lines[run].second,
                                kBadInput);
        lines[run] = {std::move(line), dir};
    }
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
    const nlohmann::ordered_json scenario = scenario_document(r.scenario);
    if (stopped && stopped())
        return false;
    const json l = line_of(r, scenario);
    if (!r.verdict.held()) {
        const std::string name = failure_name(r.run);
        file(name + ".json", scenario.dump());
        if (!r.shrunk.empty())
            file(name + ".min.json", r.shrunk);
    }
    if (stopped && stopped())
        return false;
    line(l);
    return true;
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
    // Every failure's files are there, regular files, before anything is written.
    for (const auto &[run, entry] : lines) {
        for (const std::string &name : failure_files(entry.first))
            open_to_read(entry.second, name);
    }
    ReportWriter report(out_dir);
    for (const auto &[run, entry] : lines) {
        for (const std::string &name : failure_files(entry.first))
            report.copy(name, open_to_read(entry.second, name));
        report.line(entry.first);
    }
    report.close();
    report.tally().print(messages, "merged " + std::to_string(dirs.size()) + " reports", 0);
    return report.tally().all_passed() ? 0 : kFailed;
}

}  // namespace campaign
