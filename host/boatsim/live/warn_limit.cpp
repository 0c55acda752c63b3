/*
 * Limits repeated warnings by keeping, for each kind, when it last had a line, how many came since
 * and the latest particulars. No timer runs here: a held count waits for the next warn of its kind
 * after the second, for flush, or for the destructor. These three take the mutex and say relies on
 * that, so it must not lock again.
 */
#include "warn_limit.h"

namespace boatsim::live {

WarnLimit::~WarnLimit() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[kind, k] : kinds_) {
        if (k.held > 0)
            say(kind, k.last, k.held);
    }
}

void WarnLimit::say(const std::string &kind, const std::string &raw, uint64_t count) {
    if (!log_)
        return;
    // The particulars come from the network: no byte of theirs may steer the terminal.
    std::string detail = raw;
    for (char &c : detail) {
        // Without the cast, bytes above 127 would be negative where char is signed, and would all
        // turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    if (count == 0) {
        std::fprintf(log_, "boatsim: live view: %s%s%s\n", kind.c_str(), detail.empty() ? "" : ": ",
                     detail.c_str());
    } else {
        std::fprintf(log_, "boatsim: live view: %s: %llu more in the last second%s%s\n",
                     kind.c_str(), static_cast<unsigned long long>(count),
                     detail.empty() ? "" : ", the last: ", detail.c_str());
    }
    std::fflush(log_);
}

void WarnLimit::warn(const std::string &kind, const std::string &detail, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        Kind &k = kinds_[kind];
        k.said_at = now;
        say(kind, detail, 0);
        return;
    }
    Kind &k = found->second;
    // The second runs from the last line said, not the last warning, so a steady flood still gets
    // its line. With warnings at 0, 0.3, 0.6 and 1.2 s, the first is said, two are held, and the
    // last says 3 more.
    if (now - k.said_at < kEvery) {
        ++k.held;
        k.last = detail;
        return;
    }
    // This one and those held back in one line.
    say(kind, detail, k.held == 0 ? 0 : k.held + 1);
    k.said_at = now;
    k.held = 0;
}

void WarnLimit::flush(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[kind, k] : kinds_) {
        if (k.held > 0 && now - k.said_at >= kEvery) {
            say(kind, k.last, k.held);
            k.said_at = now;
            k.held = 0;
        }
    }
}

}  // namespace boatsim::live
