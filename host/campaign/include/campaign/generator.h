// Random scenarios for a campaign, and scenarios written back as the files boatsim reads.
#ifndef CAMPAIGN_GENERATOR_H
#define CAMPAIGN_GENERATOR_H

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "board/scenario.h"

namespace campaign {

// A small generator of our own, so that a seed gives the same runs on every machine and library.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform(double lo, double hi);     // in [lo, hi)
    int64_t between(int64_t lo, int64_t hi);  // in [lo, hi], both included
    bool chance(double p);

  private:
    uint64_t state_;
};

// The seed of run `index` of the campaign seeded `campaign_seed`: it depends on these two alone,
// so a run is the same whatever the shard, the job count or the order in which runs finish.
// Below 2^53.
uint64_t run_seed(uint64_t campaign_seed, uint64_t index);

// A random scenario of `duration_s` seconds from the run's seed.
board::Scenario random_scenario(uint64_t seed, double duration_s);

// A random world run of `duration_s` seconds from the run's seed: the wind's curves and gusts,
// the boat's settings within their ranges, and steering bytes; the sensors are the world's.
board::Scenario random_world_scenario(uint64_t seed, double duration_s);

// The scenario as a JSON document the loader reads back to the same scenario, and as its text.
nlohmann::ordered_json scenario_document(const board::Scenario &scenario);
// The same, or none if `stopped` says so: asked every few thousand points, as a run of the
// longest duration takes about a second to write.
std::optional<nlohmann::ordered_json> scenario_document(const board::Scenario &scenario,
                                                        const std::function<bool()> &stopped);
std::string scenario_json(const board::Scenario &scenario);

}  // namespace campaign

#endif
