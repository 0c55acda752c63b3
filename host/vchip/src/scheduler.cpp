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
    if (!event.armed_) {
        armed_.push_back(&event);
        event.armed_ = true;
    }
    event.when_ = when;
    event.order_ = next_order_++;
    if (first_ == &event) {
        first_known_ = false;  // it may have moved later than another
    } else if (first_known_ && (first_ == nullptr || when < first_->when_)) {
        first_ = &event;  // armed last, so it goes first only if strictly earlier
    }
}

void Scheduler::disarm(Event &event) {
    // Position in armed_ means nothing (ties go by order_), so the last one fills the hole.
    *std::find(armed_.begin(), armed_.end(), &event) = armed_.back();
    armed_.pop_back();
    event.armed_ = false;
    event.when_ = kNever;
    if (first_ == &event)
        first_known_ = false;
}

Event *Scheduler::earliest() const {
    if (first_known_)
        return first_;
    Event *best = nullptr;
    for (Event *e : armed_) {
        if (best == nullptr || e->when_ < best->when_ ||
            (e->when_ == best->when_ && e->order_ < best->order_)) {
            best = e;
        }
    }
    first_ = best;
    first_known_ = true;
    return best;
}

Time Scheduler::next_event_time() const {
    const Event *e = earliest();
    return e == nullptr ? kNever : e->when_;
}

void Scheduler::advance_to(Time t) {
    for (Event *e = earliest(); e != nullptr && e->when_ <= t; e = earliest()) {
        now_ = std::max(now_, e->when_);
        disarm(*e);
        e->action_();  // may re-arm itself or others
    }
    now_ = std::max(now_, t);
}

}  // namespace vchip
