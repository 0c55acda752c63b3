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
    size_t slot_ = 0;  // its place in the scheduler's heap while armed
};

class Scheduler {
  public:
    Time now() const { return now_; }
    Time next_event_time() const { return heap_.empty() ? kNever : heap_.front().when; }

    // Fires, in order, every event due up to `t`, then sets the time to `t`. Never goes back.
    void advance_to(Time t) {
        if (!heap_.empty() && heap_.front().when <= t)
            fire_until(t);  // most steps of a core find nothing due
        if (t > now_)
            now_ = t;
    }

  private:
    friend class Event;
    void arm(Event &event, Time when);
    void disarm(Event &event);
    void fire_until(Time t);

    // An armed event with its key beside it, so that ordering the heap reads no event.
    struct Entry {
        Time when;
        uint64_t order;
        Event *event;
    };
    // Heap order: by time, then by the order of arming. No two events share an order, so the
    // earliest is always one and the same, however the heap happens to be laid out.
    static bool before(const Entry &a, const Entry &b) {
        return a.when < b.when || (a.when == b.when && a.order < b.order);
    }
    void place(const Entry &entry, size_t slot) {
        heap_[slot] = entry;
        entry.event->slot_ = slot;
    }
    void sift_up(size_t slot);
    void sift_down(size_t slot);

    Time now_ = 0;
    uint64_t next_order_ = 0;
    // The armed events as a binary heap: a dozen are armed at a time, but some re-arm every
    // bit or edge and most accesses ask for the earliest, so both must be cheap.
    std::vector<Entry> heap_;
};

}  // namespace vchip

#endif
