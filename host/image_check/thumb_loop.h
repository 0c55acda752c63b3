// Following a Thumb handler's code from its entry to the loop it must end in.
#ifndef IMAGE_CHECK_THUMB_LOOP_H
#define IMAGE_CHECK_THUMB_LOOP_H

#include <cstdint>
#include <functional>
#include <string>

// The halfword at an address; false where the image has none.
using ReadHalf = std::function<bool(uint32_t address, uint16_t &half)>;

// Empty if the code from `entry` (an even address) runs straight, through unconditional branches
// only, into a branch back to an instruction it has already run: a loop no state can leave, at
// -O0 as at -Os. Otherwise what stops it: a return, a call, a condition, a write to the pc, the
// end of the image, or no loop within the first instructions.
std::string endless_loop_fault(uint32_t entry, const ReadHalf &read);

#endif  // IMAGE_CHECK_THUMB_LOOP_H
