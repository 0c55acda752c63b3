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

void Scheduler::sift_up(size_t slot) {
    Event *event = heap_[slot];
    while (slot > 0) {
        const size_t parent = (slot - 1) / 2;
        if (!before(event, heap_[parent]))
            break;
        place(heap_[parent], slot);
        slot = parent;
    }
    place(event, slot);
}

void Scheduler::sift_down(size_t slot) {
    Event *event = heap_[slot];
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * slot + 1;
        if (child >= n)
            break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child]))
            ++child;
        if (!before(heap_[child], event))
            break;
        place(heap_[child], slot);
        slot = child;
    }
    place(event, slot);
}

void Scheduler::arm(Event &event, Time when) {
    event.when_ = when;
    event.order_ = next_order_++;  // last among those at its time, as if armed afresh
    if (!event.armed_) {
        event.armed_ = true;
        heap_.push_back(&event);
        sift_up(heap_.size() - 1);
        return;
    }
    // Its key only grew if the time did not move earlier (the order always grows).
    const size_t slot = event.slot_;
    sift_up(slot);
    if (heap_[slot] == &event)
        sift_down(slot);
}

void Scheduler::disarm(Event &event) {
    const size_t slot = event.slot_;
    Event *last = heap_.back();
    heap_.pop_back();
    event.armed_ = false;
    event.when_ = kNever;
    if (last != &event) {
        place(last, slot);
        sift_up(slot);
        if (heap_[slot] == last)
            sift_down(slot);
    }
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
