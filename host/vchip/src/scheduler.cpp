#include "vchip/scheduler.h"

#include <algorithm>

namespace vchip {

Event::Event(Scheduler &scheduler, std::function<void()> action)
    : scheduler_(scheduler), action_(std::move(action)) {}

Event::~Event() {
    cancel();
}

void Event::schedule_at(Time when) {
    scheduler_.arm(*this, std::max(when, scheduler_.now()));
}

void Event::schedule_in(Time delay) {
    schedule_at(scheduler_.now() + delay);
}

void Event::cancel() {
    if (armed_) {
        scheduler_.disarm(*this);
    }
}

void Scheduler::arm(Event &event, Time when) {
    event.when_ = when;
    event.order_ = next_order_++;  // last among those at its time, as if armed afresh
    const Entry entry{when, event.order_, &event};
    size_t place;
    if (event.armed_) {
        place = find(event);  // re-armed: moved from where it stands
    } else {
        event.armed_ = true;
        queue_.push_back(entry);  // in from the end
        place = queue_.size() - 1;
    }
    for (; place > 0 && before(queue_[place - 1], entry); --place)
        queue_[place] = queue_[place - 1];
    for (; place + 1 < queue_.size() && before(entry, queue_[place + 1]); ++place)
        queue_[place] = queue_[place + 1];
    queue_[place] = entry;
}

// Looked for from the end: the events that come and go most are the ones due soonest.
size_t Scheduler::find(const Event &event) const {
    size_t place = queue_.size();
    while (queue_[--place].event != &event) {
    }
    return place;
}

bool Scheduler::last_at_its_time(const Event &event) const {
    const size_t place = find(event);
    return place == 0 || queue_[place - 1].when != event.when_;
}

void Scheduler::disarm(Event &event) {
    for (size_t place = find(event); place + 1 < queue_.size(); ++place)
        queue_[place] = queue_[place + 1];
    queue_.pop_back();
    event.armed_ = false;
    event.when_ = kNever;
}

void Scheduler::fire_until(Time t) {
    while (!queue_.empty() && queue_.back().when <= t) {
        const Entry due = queue_.back();
        queue_.pop_back();
        now_ = std::max(now_, due.when);
        Event &e = *due.event;
        e.armed_ = false;
        e.when_ = kNever;
        e.action_();  // may re-arm itself or others
    }
}

}  // namespace vchip
