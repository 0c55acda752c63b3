/*
 * Turns a browser's text message into a checked Control and queues it for the run. parse_control()
 * finds the message's type in kKinds and applies that row's rules, filling `why` when it refuses;
 * ControlQueue then merges or appends what passed. The queue has no lock of its own: the live
 * server holds its mutex around push(), take() and empty().
 */
#include "control.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "world/params.h"

namespace boatsim::live {

namespace {
// One row per message type. `valued` decides whether "value" is required or refused; the range
// includes both ends and is read for valued rows only.
struct Kind {
    const char *name;
    ControlKind kind;
    bool valued;
    double at_least, at_most;
    bool whole;
};
// The sliders' ranges, a little wider than the page draws them; past them no input is physical
// (heel beyond capsized, a battery above what the divider reads as 3.3 V is still taken).
constexpr Kind kKinds[] = {
    {"steer", ControlKind::Steer, true, -128, 127, true},
    {"wind", ControlKind::Wind, true, -3600, 3600, false},
    // The world's strongest wind.
    {"wind_mps", ControlKind::WindSpeed, true, 0, world::kMaxWindMps, false},
    {"gust", ControlKind::Gust, false, 0, 0, false},
    {"heel", ControlKind::Heel, true, -180, 180, false},
    {"battery", ControlKind::Battery, true, 0, 30, false},
    {"pause", ControlKind::Pause, false, 0, 0, false},
    {"resume", ControlKind::Resume, false, 0, 0, false},
    {"step", ControlKind::Step, false, 0, 0, false},
    {"reset", ControlKind::Reset, false, 0, 0, false},
};
}  // namespace

std::optional<Control> parse_control(std::string_view text, std::string &why) {
    if (text.size() > kMaxControlBytes) {
        why = "longer than " + std::to_string(kMaxControlBytes) + " bytes";
        return std::nullopt;
    }
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested next.
    const nlohmann::json m = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    const auto type = m.find("type");
    if (type == m.end() || !type->is_string()) {
        why = "no \"type\" string";
        return std::nullopt;
    }
    const std::string name = type->get<std::string>();
    for (const Kind &k : kKinds) {
        if (name != k.name)
            continue;
        Control c{k.kind, 0};
        for (const auto &field : m.items()) {
            // For a type that takes no value, "value" is an unknown field too: {"type": "gust",
            // "value": 1} is refused.
            if (field.key() != "type" && !(k.valued && field.key() == "value")) {
                why = "\"" + name + "\" with an unknown field \"" + field.key().substr(0, 32) +
                      "\" (it takes " + (k.valued ? "\"type\" and \"value\")" : "\"type\" only)");
                return std::nullopt;
            }
        }
        if (!k.valued)
            return c;
        const auto value = m.find("value");
        if (value == m.end() || !value->is_number()) {
            why = "\"" + name + "\" without a number \"value\"";
            return std::nullopt;
        }
        c.value = value->get<double>();
        // Written as "not inside" so that a NaN, which fails both comparisons, would be refused.
        // For "steer", 127 passes, 128 is out of range and 12.5 fails because its floor is 12.
        if (!(c.value >= k.at_least && c.value <= k.at_most) ||
            (k.whole && c.value != std::floor(c.value))) {
            char range[96];
            std::snprintf(range, sizeof range, "expected a%s number from %g to %g",
                          k.whole ? " whole" : "", k.at_least, k.at_most);
            why = "\"" + name + "\" value out of range: " + range;
            return std::nullopt;
        }
        return c;
    }
    why = "unknown type \"" + name.substr(0, 32) + "\"";
    return std::nullopt;
}

namespace {
bool is_slider(ControlKind k) {
    return k == ControlKind::Steer || k == ControlKind::Wind || k == ControlKind::Heel ||
           k == ControlKind::Battery || k == ControlKind::WindSpeed;
}
bool is_pause_or_resume(ControlKind k) {
    return k == ControlKind::Pause || k == ControlKind::Resume;
}
}  // namespace

// A replaced control keeps its place in line: wind 10, step, wind 20 leaves wind 20, step.
// Replacing needs no room, so it succeeds even on a full queue.
bool ControlQueue::push(const Control &c) {
    if (is_slider(c.kind) || c.kind == ControlKind::Reset) {
        for (Control &w : waiting_) {
            if (w.kind == c.kind) {
                w.value = c.value;
                return true;
            }
        }
    } else if (is_pause_or_resume(c.kind) && !waiting_.empty() &&
               is_pause_or_resume(waiting_.back().kind)) {
        // Only the last one waiting is replaced, which keeps the order around other controls:
        // pause, step, resume stays three entries.
        waiting_.back() = c;
        return true;
    }
    if (waiting_.size() >= kMostQueued)
        return false;
    waiting_.push_back(c);
    return true;
}

std::vector<Control> ControlQueue::take() {
    std::vector<Control> taken;
    // The swap empties the queue and hands over its controls in order.
    taken.swap(waiting_);
    return taken;
}

}  // namespace boatsim::live
