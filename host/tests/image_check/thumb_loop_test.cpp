// The image checker's walk from a handler's entry to its loop, on hand-assembled Thumb code
// (arm-none-eabi-as -mcpu=cortex-m3, the source beside each halfword).
#include "thumb_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
constexpr uint32_t kEntry = 0x08000100;

struct WalkCase {
    const char *name;
    std::vector<uint16_t> code;  // from kEntry; nothing beyond it
    const char *fault;           // a part of the fault found, "" for a loop
};

class ThumbLoop : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ThumbLoop, FollowsTheHandlerToItsLoopOrSaysWhatStopsIt) {
    const WalkCase &c = GetParam();
    const ReadHalf read = [&c](uint32_t address, uint16_t &half) {
        const uint32_t index = (address - kEntry) / 2;
        if (address < kEntry || address % 2 != 0 || index >= c.code.size()) {
            return false;
        }
        half = c.code[index];
        return true;
    };
    const std::string fault = endless_loop_fault(kEntry, read);
    if (*c.fault == '\0') {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
}

std::vector<uint16_t> nops(size_t count) {
    return std::vector<uint16_t>(count, 0xBF00);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ThumbLoop,
    ::testing::Values(
        WalkCase{"BranchToSelf", {0xE7FE}, ""},  // b .
        // GCC at -O0: push {r7}; add r7, sp, #0; b .
        WalkCase{"FramedAtO0", {0xB480, 0xAF00, 0xE7FE}, ""},
        WalkCase{"NopThenBack", {0xBF00, 0xE7FD}, ""},              // 1: nop; b 1b
        WalkCase{"ForwardThenLoop", {0xE000, 0xDEFF, 0xE7FE}, ""},  // b 1f; udf; 1: b .
        WalkCase{"WideBranchToSelf", {0xF7FF, 0xBFFE}, ""},         // b.w .
        WalkCase{"WideBranchBackOverAWideInstruction",
                 {0xF04F, 0x0000, 0xF7FF, 0xBFFC},
                 ""},  // 1: mov.w r0, #0; b.w 1b
        // What clang left of an empty endless loop: nothing, so the next function runs.
        WalkCase{"FallsIntoACall", {0xB580, 0xF000, 0xF800}, "a call"},  // push {r7, lr}; bl
        WalkCase{"Returns", {0x4770}, "a BX or BLX"},                    // bx lr
        WalkCase{"PopsIntoThePc", {0xBD80}, "a pop into the pc"},        // pop {r7, pc}
        WalkCase{"MovesIntoThePc", {0x46F7}, "a write to the pc"},       // mov pc, lr
        WalkCase{"ConditionalLoop", {0xD0FE}, "a conditional branch"},   // beq .
        WalkCase{"WideConditionalLoop", {0xF43F, 0xAFFE}, "a conditional branch"},  // beq.w .
        WalkCase{"CompareAndBranch", {0xB100, 0xE7FE}, "a compare and branch"},     // cbz r0, 1f
        WalkCase{"LoadsThePc", {0xF8DF, 0xF000}, "a load into the pc"},  // ldr.w pc, [pc]
        WalkCase{"RunsOutOfTheImage", {0xBF00, 0xBF00}, "runs out of the image"},
        WalkCase{"HalfAWideInstruction", {0xF000}, "runs out of the image"},
        WalkCase{"NoLoopInSight", nops(80), "no loop within"}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });
}  // namespace
