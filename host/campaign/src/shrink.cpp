/*
 * Reduces a failing scenario to a smaller one that still fails, within a budget of attempts. The
 * run is shortened first; then rounds over the serial bursts, curves, settings and world follow
 * until a round changes nothing or the budget is spent. Shrinker holds the smallest scenario
 * accepted so far: each step builds a candidate from it, and try_ replaces it when the caller's
 * StillFails says the candidate fails too.
 */
#include "campaign/shrink.h"

#include "world/params.h"
#include "world/wind.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace campaign {

namespace {
using Points = std::vector<std::pair<double, double>>;

// The scenario cut to `duration`: what happens before then is unchanged. A curve keeps its first
// point past the end, which the values up to the end are drawn towards.
board::Scenario cut(const board::Scenario &s, double duration) {
    board::Scenario c = s;
    c.duration_s = duration;
    auto cut_curve = [duration](const board::Curve &curve) {
        Points kept;
        // With a duration of 2 s, points at 0, 1, 3 and 5 s become 0, 1 and 3: the point at 3 s is
        // pushed before the test ends the loop.
        for (const auto &p : curve.points()) {
            kept.push_back(p);
            if (p.first > duration)
                break;
        }
        return board::Curve(kept);
    };
    if (c.world) {
        auto cut_points = [&](const Points &points) {
            return cut_curve(board::Curve(points)).points();
        };
        c.world->wind_from_deg = cut_points(s.world->wind_from_deg);
        c.world->wind_mps = cut_points(s.world->wind_mps);
        c.world->gusts.clear();
        for (const world::Gust &g : s.world->gusts) {
            if (g.t_s <= duration)
                c.world->gusts.push_back(g);
        }
    }
    c.vane_deg = cut_curve(s.vane_deg);
    c.heel_deg = cut_curve(s.heel_deg);
    c.battery_v = cut_curve(s.battery_v);
    c.serial_in.clear();
    for (const auto &b : s.serial_in) {
        if (b.t_s <= duration)
            c.serial_in.push_back(b);
    }
    return c;
}

class Shrinker {
  public:
    // The predicate is held by reference and must outlive the Shrinker. The scenario given must
    // already fail, as nothing here tests it.
    Shrinker(board::Scenario s, const StillFails &still_fails, int max_attempts)
        : best_(std::move(s)), still_fails_(still_fails), max_attempts_(max_attempts) {}

    bool spent() const { return attempts_ >= max_attempts_; }
    int attempts() const { return attempts_; }
    board::Scenario &best() { return best_; }

    // Keeps the candidate if it still fails.
    bool try_(const board::Scenario &candidate) {
        // A spent budget reads as a refusal: best_ stays, and the callers' loops end on spent().
        if (spent())
            return false;
        ++attempts_;
        if (!still_fails_(candidate))
            return false;
        best_ = candidate;
        return true;
    }

    // Removes chunks of a list, halving the chunk as removals stop working (delta debugging's
    // complement step). `keep_one`: the list may not become empty.
    template <typename T, typename Set>
    bool thin(const std::vector<T> &start, bool keep_one, const Set &set) {
        bool any = false;
        // Copied because start may be a list inside best_, which try_ overwrites when it accepts a
        // candidate.
        std::vector<T> items = start;
        // Eight items are tried in chunks of 4, then 2, then 1, the chunk size being set from the
        // list's length at the start.
        for (size_t chunk = std::max<size_t>(1, items.size() / 2); chunk >= 1 && !spent();
             chunk /= 2) {
            for (size_t at = 0; at < items.size() && !spent();) {
                const size_t n = std::min(chunk, items.size() - at);
                // This chunk would take the whole list; stepping past it ends the pass and leaves
                // the smaller chunks to try.
                if (keep_one && n == items.size()) {
                    at += n;
                    continue;
                }
                std::vector<T> fewer(items.begin(), items.begin() + at);
                fewer.insert(fewer.end(), items.begin() + at + n, items.end());
                board::Scenario candidate = best_;
                set(candidate, fewer);
                if (try_(candidate)) {
                    // The index stays put, since the items after the removed chunk have moved down
                    // to it: taking 2 of 6 at index 2 leaves the former index 4 there.
                    items = std::move(fewer);
                    any = true;
                } else {
                    at += n;
                }
            }
            if (chunk == 1)
                break;
        }
        return any;
    }

  private:
    board::Scenario best_;
    const StillFails &still_fails_;
    int max_attempts_;
    int attempts_ = 0;
};

// A world's own parts: fewer gusts and wind points, then each of the boat's settings back to its
// default, the plainest boat that still fails. A setting the world refuses with the others as
// they stand is no candidate.
bool shrink_world(Shrinker &s) {
    bool progress = false;
    // The |= evaluates its right side even when progress is already true, so each list gets its
    // turn; || would stop at the first success.
    progress |= s.thin(s.best().world->gusts, false,
                       [](board::Scenario &c, auto &v) { c.world->gusts = v; });
    progress |= s.thin(s.best().world->wind_from_deg, true,
                       [](board::Scenario &c, auto &v) { c.world->wind_from_deg = v; });
    progress |= s.thin(s.best().world->wind_mps, true,
                       [](board::Scenario &c, auto &v) { c.world->wind_mps = v; });
    const world::Params plain;
    int count = 0;
    const world::ParamInfo *table = world::param_table(count);
    for (int k = 0; k < count && !s.spent(); ++k) {
        double world::Params::*field = table[k].field;
        if (s.best().world->params.*field == plain.*field)
            continue;
        board::Scenario c = s.best();
        c.world->params.*field = plain.*field;
        // The strongest wind is worked out from the candidate's own parameters, not those of the
        // best so far. A candidate refused below costs no attempt.
        const board::WorldSetup &w = *c.world;
        const double strongest = world::TrueWind(world::Profile(w.wind_from_deg),
                                                 world::Profile(w.wind_mps), w.gusts, w.params, 1)
                                     .strongest();
        if (!world::params_problem(w.params, strongest))
            progress |= s.try_(c);
    }
    return progress;
}
}  // namespace

Shrunk shrink(const board::Scenario &failing, double failed_at_s, const StillFails &still_fails,
              int max_attempts) {
    Shrinker s(failing, still_fails, max_attempts);
    // A shorter run first: every later attempt is cheaper for it.
    for (const double margin : {0.05, 0.5}) {
        // Rounded up to a whole millisecond: a failure at 1.2345 s with the 0.05 s margin gives
        // 1.285 s. The wider margin is tried only if the first cut was not accepted, and an end at
        // or past the present duration costs no attempt.
        const double end = std::ceil((failed_at_s + margin) * 1e3) / 1e3;
        if (end > 0 && end < s.best().duration_s && s.try_(cut(s.best(), end)))
            break;
    }
    bool progress = true;
    // A success calls for another round, because a smaller scenario may no longer need something
    // it needed before. Each success removes an item or returns a setting to its default, so the
    // rounds run out even without the budget.
    while (progress && !s.spent()) {
        progress = false;
        progress |=
            s.thin(s.best().serial_in, false, [](board::Scenario &c, auto &v) { c.serial_in = v; });
        // Thinning bytes leaves the number of bursts alone, so k stays valid. A burst keeps one
        // byte here; whole bursts go in the step above.
        for (size_t k = 0; k < s.best().serial_in.size() && !s.spent(); ++k) {
            if (s.best().serial_in[k].bytes.size() > 1) {
                progress |= s.thin(s.best().serial_in[k].bytes, true,
                                   [k](board::Scenario &c, auto &v) { c.serial_in[k].bytes = v; });
            }
        }
        auto points = [&](board::Curve board::Scenario::*curve) {
            progress |=
                s.thin((s.best().*curve).points(), true,
                       [curve](board::Scenario &c, auto &v) { c.*curve = board::Curve(v); });
        };
        points(&board::Scenario::vane_deg);
        points(&board::Scenario::heel_deg);
        points(&board::Scenario::battery_v);
        // The plainest settings that still fail.
        const board::Scenario plain;
        auto setting = [&](auto board::Scenario::*field) {
            if (s.best().*field != plain.*field) {
                board::Scenario c = s.best();
                c.*field = plain.*field;
                progress |= s.try_(c);
            }
        };
        setting(&board::Scenario::accel_noise_counts);
        setting(&board::Scenario::peer_baud);
        setting(&board::Scenario::crystal_startup_ms);
        setting(&board::Scenario::accelerometer_present);
        setting(&board::Scenario::crystal_ok);
        setting(&board::Scenario::index_open_collector);
        setting(&board::Scenario::sram_random_at_reset);
        if (s.best().world && !s.spent())
            progress |= shrink_world(s);
    }
    // A curve of one point is that value throughout: written at 0 s, it reads so.
    for (board::Curve board::Scenario::*curve :
         {&board::Scenario::vane_deg, &board::Scenario::heel_deg, &board::Scenario::battery_v}) {
        // Edited in place through best(), without asking the predicate or counting an attempt.
        board::Curve &c = s.best().*curve;
        if (c.points().size() == 1)
            c = board::Curve({{0.0, c.points()[0].second}});
    }
    return {s.best(), s.attempts()};
}

}  // namespace campaign
