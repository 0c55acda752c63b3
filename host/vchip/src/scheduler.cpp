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
    const Entry entry = heap_[slot];
    while (slot > 0) {
        const size_t parent = (slot - 1) / 2;
        if (!before(entry, heap_[parent]))
            break;
        place(heap_[parent], slot);
        slot = parent;
    }
    place(entry, slot);
}

void Scheduler::sift_down(size_t slot) {
    const Entry entry = heap_[slot];
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * slot + 1;
        if (child >= n)
            break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child]))
            ++child;
        if (!before(heap_[child], entry))
            break;
        place(heap_[child], slot);
        slot = child;
    }
    place(entry, slot);
}

void Scheduler::arm(Event &event, Time when) {
    event.when_ = when;
    event.order_ = next_order_++;  // last among those at its time, as if armed afresh
    if (!event.armed_) {
        event.armed_ = true;
        heap_.push_back({when, event.order_, &event});
        sift_up(heap_.size() - 1);
        return;
    }
    // Its key only grew if the time did not move earlier (the order always grows).
    const size_t slot = event.slot_;
    const bool earlier = when < heap_[slot].when;
    heap_[slot].when = when;
    heap_[slot].order = event.order_;
    if (earlier)
        sift_up(slot);
    else
        sift_down(slot);
}

void Scheduler::disarm(Event &event) {
    const size_t slot = event.slot_;
    const Entry last = heap_.back();
    heap_.pop_back();
    event.armed_ = false;
    event.when_ = kNever;
    if (last.event != &event) {
        place(last, slot);
        sift_up(slot);
        if (heap_[slot].event == last.event)
            sift_down(slot);
    }
}

void Scheduler::fire_until(Time t) {
    while (!heap_.empty() && heap_.front().when <= t) {
        Event &e = *heap_.front().event;
        now_ = std::max(now_, e.when_);
        disarm(e);
        e.action_();  // may re-arm itself or others
    }
}

}  // namespace vchip
