// One run of a scenario with the boat's outside behaviour checked as it goes: what the link
// carries, the servo's pulses, the motor's signals and the chip's findings, all taken from the
// pins, the link and the device models, never from the firmware's variables.
#ifndef CAMPAIGN_RUN_CHECKED_H
#define CAMPAIGN_RUN_CHECKED_H

#include <cstdint>
#include <optional>
#include <string>

#include "board/scenario.h"
#include "campaign/verdict.h"

namespace campaign {

struct RunOptions {
    std::string image_path;  // empty: the host build linked into this process
    uint64_t seed = 1;       // the run's seed (noise, the image's power-on state)
};

struct RunResult {
    std::optional<Verdict> violation;  // the first invariant broken, if any
    std::string link_bytes;            // every byte the boat sent, in order
    double simulated_s = 0;
    std::string
        error;  // non-empty: the run could not be made (image not loaded, firmware faulted...)
};

// One run of the scenario with every invariant checked. The host build's firmware starts from
// reset once per process: call it once per process (fork a child per run).
RunResult run_checked(const board::Scenario &scenario, const RunOptions &options);

}  // namespace campaign

#endif
