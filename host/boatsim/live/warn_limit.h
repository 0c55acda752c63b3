// The live view's warnings of what arrives from the network (controls ignored or dropped,
// requests refused), at most one line a second of each kind: anyone who can reach the port can
// send a flood, and the log must not grow with it. What is held back is counted and said in one
// line once the second is up.
#ifndef BOATSIM_LIVE_WARN_LIMIT_H
#define BOATSIM_LIVE_WARN_LIMIT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace boatsim::live {

class WarnLimit {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kEvery{1};

    explicit WarnLimit(FILE *log) : log_(log) {}  // log may be null: nothing said
    ~WarnLimit();                                 // says what is still held back
    WarnLimit(const WarnLimit &) = delete;
    WarnLimit &operator=(const WarnLimit &) = delete;

    // `kind` a fixed phrase ("ignored a control message"), `detail` this one's particulars.
    void warn(const std::string &kind, const std::string &detail,
              Clock::time_point now = Clock::now());
    // Says the count held back of each kind whose second is up.
    void flush(Clock::time_point now = Clock::now());

  private:
    struct Kind {
        Clock::time_point said_at;
        uint64_t held = 0;
        std::string last;
    };
    void say(const std::string &kind, const std::string &detail, uint64_t count);

    FILE *log_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;  // a few fixed phrases
};

}  // namespace boatsim::live

#endif
