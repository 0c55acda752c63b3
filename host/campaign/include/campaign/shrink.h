// Makes a failing scenario smaller while it still fails the same way: a shorter run, fewer
// bursts and bytes, fewer curve points, the plainest settings.
#ifndef CAMPAIGN_SHRINK_H
#define CAMPAIGN_SHRINK_H

#include <functional>

#include "board/scenario.h"

namespace campaign {

// Whether a candidate still fails the same invariant (each call is one run).
using StillFails = std::function<bool(const board::Scenario &)>;

struct Shrunk {
    board::Scenario scenario;
    int attempts = 0;  // runs tried
};

// Greedy: each smaller candidate that still fails is kept, until a whole pass keeps none or
// `max_attempts` runs have been tried. `failed_at_s` is when the original failed, to cut the
// run just after it first.
Shrunk shrink(const board::Scenario &failing, double failed_at_s, const StillFails &still_fails,
              int max_attempts);

}  // namespace campaign

#endif
