// The event queue that drives every model. Models own their events; the scheduler only keeps the
// armed ones in time order. Events at the same time fire in the order in which they were armed,
// so a run is reproducible to the picosecond.
#ifndef VCHIP_SCHEDULER_H
#define VCHIP_SCHEDULER_H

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
    Time next_event_time() const;

    // Fires, in order, every event due up to `t`, then sets the time to `t`. Never goes back.
    void advance_to(Time t);

  private:
    friend class Event;
    void arm(Event &event, Time when);
    void disarm(Event &event);
    Event *earliest() const;

    Time now_ = 0;
    uint64_t next_order_ = 0;
    std::vector<Event *> armed_;  // few at a time: a linear scan beats a heap here
    // The earliest armed event, kept between scans: most calls of advance_to find nothing due.
    mutable Event *first_ = nullptr;
    mutable bool first_known_ = true;
};

}  // namespace vchip

#endif
