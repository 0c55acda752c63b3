// Time-outs measured with SysTick as a polled down-counter, one COUNTFLAG per millisecond, no
// interrupt. A wait counts milliseconds, never its own polls: how long a poll lasts depends on the
// code the compiler made and on the flash, how long a device takes does not.
#ifndef SYSTICK_TIMEOUT_H
#define SYSTICK_TIMEOUT_H

#include <cstdint>

#include "core_cm3.h"

// Starts counting milliseconds of a core clock of `core_hz`.
inline void SysTick_Timeout_Start(uint32_t core_hz) {
    SysTick->CTRL = 0;
    SysTick->LOAD = core_hz / 1000u - 1u;
    SysTick->VAL = 0;  // also clears COUNTFLAG
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
}

// True once per millisecond: the read that sees COUNTFLAG clears it.
inline bool SysTick_Millisecond_Passed(void) {
    return (SysTick->CTRL & SysTick_CTRL_COUNTFLAG) != 0;
}

// Leaves SysTick stopped, as after reset.
inline void SysTick_Timeout_Stop(void) {
    SysTick->CTRL = 0;
    SysTick->LOAD = 0;
    SysTick->VAL = 0;
}

// Polls `done` until it holds or `timeout_ms` milliseconds of a core clock of `core_hz` have
// passed; SysTick is stopped again after. Returns what `done` last said.
inline bool SysTick_Wait_Until(bool (*done)(void), uint32_t core_hz, uint32_t timeout_ms) {
    SysTick_Timeout_Start(core_hz);
    uint32_t waited_ms = 0;
    bool finished;
    while (!(finished = done()) && waited_ms < timeout_ms) {
        if (SysTick_Millisecond_Passed()) {
            ++waited_ms;
        }
    }
    SysTick_Timeout_Stop();
    return finished;
}

#endif  // SYSTICK_TIMEOUT_H
