// The event queue against a plain reference: whatever the mix of arming, re-arming, cancelling
// and firing, events go by time and, at one time, by the order of their last arming.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "vchip/scheduler.h"

namespace {
using vchip::Event;
using vchip::Scheduler;
using vchip::Time;

// What the queue should hold: for each event, armed or not, its time and its arming's rank.
struct Reference {
    struct Entry {
        bool armed = false;
        Time when = 0;
        uint64_t rank = 0;
    };
    std::vector<Entry> entries;
    uint64_t next_rank = 0;

    void arm(size_t k, Time when) { entries[k] = {true, when, next_rank++}; }
    void cancel(size_t k) { entries[k].armed = false; }
    // The event due first at or before `t`, or -1.
    int first_due(Time t) const {
        int best = -1;
        for (size_t k = 0; k < entries.size(); ++k) {
            const Entry &e = entries[k];
            if (!e.armed || e.when > t)
                continue;
            if (best < 0 || e.when < entries[best].when ||
                (e.when == entries[best].when && e.rank < entries[best].rank))
                best = static_cast<int>(k);
        }
        return best;
    }
    Time next_time() const {
        Time t = vchip::kNever;
        for (const Entry &e : entries)
            if (e.armed && e.when < t)
                t = e.when;
        return t;
    }
};

class SchedulerOrder : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SchedulerOrder, FiresAsTheReferenceDoes) {
    constexpr size_t kEvents = 24;
    std::mt19937 random(GetParam());
    // Few distinct times, so that ties are common.
    std::uniform_int_distribution<Time> delay(0, 6);
    Scheduler scheduler;
    Reference reference;
    reference.entries.resize(kEvents);
    uint64_t fired = 0;
    std::vector<std::unique_ptr<Event>> events;
    // Some events re-arm themselves or another when they fire, as models do.
    const auto arm = [&](size_t k, Time when) {
        events[k]->schedule_at(when);
        reference.arm(k, std::max(when, scheduler.now()));
    };
    for (size_t k = 0; k < kEvents; ++k) {
        events.push_back(std::make_unique<Event>(scheduler, [&, k] {
            // The one the reference has first of all, at its own time.
            EXPECT_EQ(reference.first_due(vchip::kNever), static_cast<int>(k));
            EXPECT_EQ(reference.entries[k].when, scheduler.now());
            ++fired;
            reference.cancel(k);
            if (k % 3 == 0)
                arm(k, scheduler.now() + delay(random));
            else if (k % 3 == 1)
                arm((k * 7) % kEvents, scheduler.now() + delay(random));
        }));
    }
    std::uniform_int_distribution<int> op(0, 9);
    std::uniform_int_distribution<size_t> which(0, kEvents - 1);
    for (int step = 0; step < 4000; ++step) {
        const size_t k = which(random);
        const int o = op(random);
        if (o < 5) {
            arm(k, scheduler.now() + delay(random));
        } else if (o < 7) {
            events[k]->cancel();
            reference.cancel(k);
        } else {
            const Time until = scheduler.now() + delay(random);
            scheduler.advance_to(until);
            EXPECT_EQ(reference.first_due(until), -1) << "step " << step;  // none left behind
            EXPECT_EQ(scheduler.now(), until);
        }
        ASSERT_EQ(scheduler.next_event_time(), reference.next_time()) << "step " << step;
        for (size_t e = 0; e < kEvents; ++e)
            ASSERT_EQ(events[e]->armed(), reference.entries[e].armed) << "step " << step;
    }
    EXPECT_GT(fired, 1000u);  // the mix did fire plenty
}

INSTANTIATE_TEST_SUITE_P(Seeds, SchedulerOrder, ::testing::Values(1u, 2u, 3u, 20261222u),
                         [](const auto &info) { return "seed" + std::to_string(info.param); });

}  // namespace
