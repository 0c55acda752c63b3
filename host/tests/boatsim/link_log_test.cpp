// The serial log is written as the run goes: both directions merged by start time as bytes
// complete must give exactly what sorting the whole run's bytes at its end gives.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "observers.h"
#include "serial_log.h"
#include "system_fixture.h"

namespace {

using Logged = boatsim::LinkMerge::Logged;

bool same(const Logged &a, const Logged &b) {
    return a.direction == b.direction && a.b.start == b.b.start && a.b.end == b.b.end &&
           a.b.byte == b.b.byte && a.b.framing_error == b.b.framing_error;
}

class LinkMergeRun : public SystemRun, public ::testing::WithParamInterface<double> {
  protected:
    Build build() const override { return Build::Host; }
};

// Bursts that overlap the boat's lines, some while a character of the boat's is half read; the
// run ends between bursts, inside one (1.0435 s: the peer is still sending), or after all.
TEST_P(LinkMergeRun, GivesTheWholeRunSortedByStartBits) {
    board::Scenario s = board::demo_scenario();
    s.duration_s = GetParam();
    s.serial_in.clear();
    for (int k = 0; k < 60; ++k) {
        const double t = 0.3 + k * 0.0371;
        s.serial_in.push_back(
            {t, std::vector<uint8_t>(static_cast<size_t>(1 + k % 7), static_cast<uint8_t>(k))});
    }
    std::vector<Logged> merged;
    std::unique_ptr<boatsim::LinkMerge> merge;
    std::unique_ptr<PeerRecorder> all;
    // The summary's counts, from a log that writes and from one that only counts.
    std::ostringstream written;
    std::unique_ptr<boatsim::LinkLog> logged, counted;
    run(s, {}, [&](board::Board &b) {
        all = std::make_unique<PeerRecorder>(b.peer());
        merge = std::make_unique<boatsim::LinkMerge>(b.chip().scheduler, b.peer(),
                                                     [&](const Logged &l) { merged.push_back(l); });
        logged = std::make_unique<boatsim::LinkLog>(b, &written);
        counted = std::make_unique<boatsim::LinkLog>(b, nullptr);
    });
    const std::vector<Logged> streamed_before_end = merged;
    merge->finish();
    logged->finish();
    counted->finish();

    std::vector<Logged> expected;
    for (const board::PeerByte &b : all->received)
        expected.push_back({b, boatsim::Direction::BoatToPeer});
    const vchip::Time end = board().chip().now();
    for (const board::PeerByte &b : all->sent) {
        if (b.end <= end)
            expected.push_back({b, boatsim::Direction::PeerToBoat});
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Logged &x, const Logged &y) { return x.b.start < y.b.start; });
    ASSERT_EQ(merged.size(), expected.size());
    for (size_t k = 0; k < merged.size(); ++k)
        ASSERT_TRUE(same(merged[k], expected[k])) << "byte " << k;
    EXPECT_GT(std::count_if(
                  merged.begin(), merged.end(),
                  [](const Logged &l) { return l.direction == boatsim::Direction::PeerToBoat; }),
              30)
        << "both directions";
    const auto boat_to_peer =
        static_cast<uint64_t>(std::count_if(merged.begin(), merged.end(), [](const Logged &l) {
            return l.direction == boatsim::Direction::BoatToPeer;
        }));
    for (const boatsim::LinkLog *log : {logged.get(), counted.get()}) {
        EXPECT_EQ(log->boat_to_peer(), boat_to_peer);
        EXPECT_EQ(log->peer_to_boat(), merged.size() - boat_to_peer);
    }
    // Written as the run went, not held to its end: only the last few bytes wait for it.
    EXPECT_GE(streamed_before_end.size() + 8, merged.size());
}

INSTANTIATE_TEST_SUITE_P(EndsMidBurstOrAfter, LinkMergeRun, ::testing::Values(0.7, 1.0435, 2.6),
                         [](const auto &info) {
                             std::string s = std::to_string(info.param);  // 1.043500
                             s.erase(s.find_last_not_of('0') + 1);
                             std::replace(s.begin(), s.end(), '.', '_');
                             return "after_" + s + "s";
                         });

}  // namespace
