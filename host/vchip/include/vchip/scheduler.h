// The event queue that drives every model. Models own their events; the scheduler only keeps the
// armed ones in time order. Events at the same time fire in the order in which they were armed,
// so a run is reproducible to the picosecond.
#ifndef VCHIP_SCHEDULER_H
#define VCHIP_SCHEDULER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vchip/time.h"

namespace vchip {

class Scheduler;

class Event {
  public:
    Event(Scheduler &scheduler, std::function<void()> action);
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void schedule_at(Time when);  // re-arms if already armed
    void schedule_in(Time delay);
    void cancel();
    bool armed() const { return armed_; }
    Time when() const { return when_; }

  private:
    friend class Scheduler;
    Scheduler &scheduler_;
    std::function<void()> action_;
    Time when_ = kNever;
    uint64_t order_ = 0;
    bool armed_ = false;
};

class Scheduler {
  public:
    Time now() const { return now_; }
    Time next_event_time() const { return queue_.empty() ? kNever : queue_.back().when; }
    // Whether an armed event is the last armed at its time: re-arming it there changes nothing.
    bool last_at_its_time(const Event &event) const;

    // Fires, in order, every event due up to `t`, then sets the time to `t`. Never goes back.
    void advance_to(Time t) {
        if (!queue_.empty() && queue_.back().when <= t)
            fire_until(t);  // most steps of a core find nothing due
        if (t > now_)
            now_ = t;
    }

  private:
    friend class Event;
    void arm(Event &event, Time when);
    void disarm(Event &event);
    size_t find(const Event &event) const;
    void fire_until(Time t);

    // An armed event with its key beside it, so that ordering the queue reads no event.
    struct Entry {
        Time when;
        uint64_t order;
        Event *event;
    };
    // Queue order: by time, then by the order of arming. No two events share an order, so the
    // earliest is always one and the same.
    static bool before(const Entry &a, const Entry &b) {
        return a.when < b.when || (a.when == b.when && a.order < b.order);
    }

    Time now_ = 0;
    uint64_t next_order_ = 0;
    // The armed events, the latest first and the earliest last. A dozen are armed at a time and
    // most that re-arm (every bit or edge) go back near the end, so keeping them sorted costs
    // less than a heap would: firing is a pop, arming a short move of the few due before.
    std::vector<Entry> queue_;
};

}  // namespace vchip

#endif
