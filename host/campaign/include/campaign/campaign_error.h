// A campaign's bad input, found before any run (exit status 2), or a campaign that cannot be made
// or written at all (1).
#ifndef CAMPAIGN_CAMPAIGN_ERROR_H
#define CAMPAIGN_CAMPAIGN_ERROR_H

#include <stdexcept>
#include <string>

namespace campaign {

class CampaignError : public std::runtime_error {
  public:
    CampaignError(const std::string &message, int status)
        : std::runtime_error(message), status(status) {}
    int status;
};

}  // namespace campaign

#endif
