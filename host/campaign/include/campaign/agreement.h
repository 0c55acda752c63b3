// Whether the image and the host build sent the same link, as far as two runs of different
// timing can: the two builds' loop passes stand up to a pass apart.
#ifndef CAMPAIGN_AGREEMENT_H
#define CAMPAIGN_AGREEMENT_H

#include <optional>
#include <string>

namespace campaign {

struct Disagreement {
    std::string image, host;  // what each build sent there
};

// The same lines, in order, but for two allowances, each the work of the builds' passes standing
// up to a pass apart: the run's end may cut either build's link one whole line sooner (and any
// partial line), and a battery line may read from a volt below to a volt above what the other
// build's lines read within a pass of it. Everything else is a disagreement.
std::optional<Disagreement> disagreement(const std::string &image, const std::string &host);

}  // namespace campaign

#endif
