/*
 * Judges one capture file from the command line and prints the outcome. add_check_command binds
 * the options to a CheckCommand, which must live until check_command has run after parsing. That
 * function gathers the channel map from the file and the --channel entries, passes it with the
 * other options to check_capture, and prints the report as text or JSON. The exit status tells a
 * verdict that holds from a violated one, and both from input that could not be judged.
 */
#include "check_command.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "check/capture.h"
#include "exit_status.h"

namespace cli {

namespace {
using namespace boatsim::exit_status;

// The type varies: a plain string when the invariants held, an object with the details when one
// was violated. Readers of the JSON must handle both.
nlohmann::json verdict_json(const campaign::Verdict &v) {
    if (v.held())
        return "ok";
    return {{"invariant", v.invariant}, {"t_s", v.t_s}, {"seen", v.seen}, {"expected", v.expected}};
}

void print_json(const check::CheckReport &r) {
    // Made an object from the start, so that with nothing skipped the output has {} and not null.
    nlohmann::json skipped = nlohmann::json::object();
    for (const auto &[name, why] : r.skipped)
        skipped[name] = why;
    nlohmann::json j = {{"capture", r.capture},         {"samplerate_hz", r.rate_hz},
                        {"duration_s", r.duration_s},   {"pins", r.pins},
                        {"judged", r.judged},           {"skipped", skipped},
                        {"tolerances", r.tolerances},   {"battery", r.battery},
                        {"passes", r.passes},           {"bytes_sent", r.sent},
                        {"bytes_received", r.received}, {"verdict", verdict_json(r.verdict)}};
    // This key and joined_late appear only when they apply; a reader must take their absence as
    // the ordinary case.
    if (!r.silent_from_s.empty())
        j["silent_from_s"] = r.silent_from_s;
    if (r.joined_late)
        j["joined_late"] = {{"first_pass", r.first_pass}, {"t_s", r.first_pass_s}};
    // Channel names and paths may hold bytes that are not valid UTF-8, on which dump throws by
    // default; the replace handler writes a substitute character and the report still comes out.
    std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void print_text(const check::CheckReport &r) {
    std::printf("capture %s: %.3f s at %.6g MHz, %llu passes, %llu bytes sent, %llu received\n",
                r.capture.c_str(), r.duration_s, static_cast<double>(r.rate_hz) / 1e6,
                static_cast<unsigned long long>(r.passes), static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.received));
    if (r.joined_late) {
        // A first_pass of 0 means that no whole pass was found after the late start, so there is
        // no time to print.
        if (r.first_pass > 0)
            std::printf("started after homing: judged from pass %llu of the capture, at %.6f s\n",
                        static_cast<unsigned long long>(r.first_pass), r.first_pass_s);
        else
            std::printf("started after homing: no whole pass to judge from\n");
    }
    std::string judged;
    for (const std::string &name : r.judged)
        judged += (judged.empty() ? "" : ", ") + name;
    std::printf("judged: %s\n", judged.empty() ? "nothing" : judged.c_str());
    for (const auto &[name, why] : r.skipped)
        std::printf("skipped: %s (%s)\n", name.c_str(), why.c_str());
    for (const auto &[pin, from_s] : r.silent_from_s)
        std::printf("silent: %s from %.6f s to the end (a probe come off, or the board stopped)\n",
                    pin.c_str(), from_s);
    std::printf("battery lines: %s\n", r.battery.c_str());
    for (const std::string &t : r.tolerances)
        std::printf("tolerance: %s\n", t.c_str());
    if (r.verdict.held())
        std::printf("holds\n");
    else
        std::printf("violated: %s at %.6f s: seen %s; expected %s\n", r.verdict.invariant.c_str(),
                    r.verdict.t_s, r.verdict.seen.c_str(), r.verdict.expected.c_str());
}
}  // namespace

void add_check_command(CLI::App &app, CheckCommand &c) {
    c.command = app.add_subcommand(
        "check",
        "Judge a logic analyser's capture of a real board (sigrok .sr or VCD) by the campaign's "
        "invariants: the link, the servo and the motor");
    CLI::App &cmd = *c.command;
    cmd.add_option("CAPTURE", c.capture, "The capture: a sigrok session file or a VCD")->required();
    cmd.add_option("--channel", c.channels,
                   "NAME=PIN: the capture's channel NAME is the board's PIN (repeatable); "
                   "channels named after the pins need none");
    cmd.add_option("--map", c.map_file, "A JSON channel map: {\"D0\": \"PA0\", ...}");
    cmd.add_option("--invariant", c.options.invariants,
                   "Judge only this one: link, servo or motor (repeatable); its channels must "
                   "be there");
    // The option itself is kept because its count tells a voltage given from one left out, which
    // the number in battery_v cannot show. check_command copies the number into the options only
    // if it was given.
    c.battery = cmd.add_option("--battery-v", c.battery_v,
                               "The battery's voltage as measured: the lines' values are judged");
    cmd.add_option("--battery-tolerance", c.options.battery_tolerance_v,
                   "Volts either side of --battery-v")
        ->check(CLI::Range(0.0, 13.0))
        ->capture_default_str();
    cmd.add_flag("--json", c.json, "The report as JSON, the verdict as a campaign's line has it");
}

int check_command(CheckCommand &c) {
    try {
        // The file is loaded first because it replaces the whole map; the --channel entries are
        // then added to it. A name found in both is an error, not an override.
        if (!c.map_file.empty())
            c.options.channel_pin = check::load_channel_map(c.map_file);
        for (const std::string &entry : c.channels) {
            // Splits at the first '=': "D0=PA0" has it at 2, giving the name "D0" and the pin
            // "PA0". An entry with no '=', or with nothing on one side of it, such as "=PA0" or
            // "D0=", is refused.
            const size_t eq = entry.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
                throw check::MapError("--channel '" + entry + "': expected NAME=PIN");
            const std::string name = entry.substr(0, eq);
            if (c.options.channel_pin.count(name) != 0)
                throw check::MapError("--channel '" + entry + "': channel '" + name +
                                      "' mapped twice: overlapping channel names");
            c.options.channel_pin[name] = entry.substr(eq + 1);
        }
        if (c.battery->count() > 0)
            c.options.battery_v = c.battery_v;
        const check::CheckReport report = check::check_capture(c.capture, c.options);
        if (c.json)
            print_json(report);
        else
            print_text(report);
        // A violated invariant is a completed check and returns kFailed. A capture or map that
        // cannot be used is caught below and ends in kBadInput; exceptions of other types pass on
        // to the caller.
        return report.verdict.held() ? kOk : kFailed;
    } catch (const check::CaptureError &e) {
        std::fprintf(stderr, "boatsim: check: %s\n", e.what());
    } catch (const check::MapError &e) {
        std::fprintf(stderr, "boatsim: check: %s\n", e.what());
    }
    return kBadInput;
}

}  // namespace cli
