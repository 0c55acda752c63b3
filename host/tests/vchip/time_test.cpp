// Simulated time's conversions: the 64-bit shortcuts give the quotients of the exact 128-bit
// arithmetic on both sides of where a product stops fitting in 64 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vchip/time.h"

namespace {
using u128 = unsigned __int128;
using vchip::kS;

uint64_t low(u128 v) {
    return static_cast<uint64_t>(v);
}

// Around the last count whose product with `factor` still fits in 64 bits, and far beyond.
std::vector<uint64_t> around_the_limit(uint64_t factor) {
    const uint64_t last = UINT64_MAX / factor;
    return {0, 1, 7, last - 1, last, last + 1, last + 2, 3 * last + 5, UINT64_MAX / 2};
}

constexpr uint64_t kClocks[] = {1, 9600, 8000000, 9000000, 36000000, 72000000, 999999937};

TEST(Time, ConversionsMatchTheExactArithmeticEitherSideOfSixtyFourBits) {
    for (const uint64_t hz : kClocks) {
        SCOPED_TRACE(testing::Message() << hz << " Hz");
        for (const uint64_t cycles : around_the_limit(kS)) {
            const u128 p = u128{cycles} * kS;
            if (p / hz <= UINT64_MAX) {
                EXPECT_EQ(vchip::cycles_to_time(cycles, hz), low(p / hz)) << cycles;
            }
            const u128 up = (p + hz - 1) / hz;
            EXPECT_EQ(vchip::cycles_to_time_up(cycles, hz),
                      up >= vchip::kNever ? vchip::kNever : low(up))
                << cycles;
        }
        for (const uint64_t t : around_the_limit(hz)) {
            EXPECT_EQ(vchip::time_to_cycles(t, hz), low(u128{t} * hz / kS)) << t;
        }
    }
}

}  // namespace
