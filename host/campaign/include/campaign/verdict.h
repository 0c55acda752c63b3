// What one run came to, as the checker, the campaign and its report all speak of it.
#ifndef CAMPAIGN_VERDICT_H
#define CAMPAIGN_VERDICT_H

#include <string>

namespace campaign {

struct Verdict {
    // Empty: every invariant held. Else the one broken first: "link", "servo", "motor",
    // "findings" from the checker; "agreement", "error", "crash", "timeout" from the campaign.
    std::string invariant;
    double t_s = 0;  // simulated seconds at which it was seen
    std::string seen, expected;
    double simulated_s = 0;  // how far the run went

    bool held() const { return invariant.empty(); }
};

}  // namespace campaign

#endif
