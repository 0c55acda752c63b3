// What a core does while its code polls a register whose answer cannot change by the code.
#ifndef VCHIP_POLL_H
#define VCHIP_POLL_H

#include <algorithm>

#include "vchip/scheduler.h"

namespace vchip {

// Passes time, event by event, up to `change`: when the registers a poll reads may next answer
// differently. Stops early after an event once `stop()` holds (an interrupt to take: its handler
// may be what the poll waits for). `next_change()` is asked again after every event, since one may
// bring the change nearer: a device starting a frame on a receive line, say.
template <typename NextChange, typename Stop>
void pass_until(Scheduler &scheduler, Time change, NextChange next_change, Stop stop) {
    while (scheduler.now() < change) {
        scheduler.advance_to(std::min(scheduler.next_event_time(), change));
        if (stop())
            return;
        if (scheduler.now() < change)
            change = std::min(change, next_change());
    }
}

}  // namespace vchip

#endif
