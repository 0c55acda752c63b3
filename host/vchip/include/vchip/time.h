// Simulated time: an integer count of picoseconds since reset. No wall clock anywhere.
#ifndef VCHIP_TIME_H
#define VCHIP_TIME_H

#include <cstdint>
#include <limits>

namespace vchip {

using Time = uint64_t;  // picoseconds; 2^64 ps is about 213 days

constexpr Time kPs = 1;
constexpr Time kNs = 1000 * kPs;
constexpr Time kUs = 1000 * kNs;
constexpr Time kMs = 1000 * kUs;
constexpr Time kS = 1000 * kMs;
constexpr Time kNever = std::numeric_limits<Time>::max();
// The latest instant any input may name (scenario times, --duration): far inside 2^64 ps.
constexpr Time kMaxTime = 1000000 * kS;

// The products below need 128 bits only for long spans; while they fit in 64, a 64-bit division
// gives the same quotient at a fraction of the cost (by the constant kS, a multiplication).
constexpr bool fits_64(unsigned __int128 v) {
    return (v >> 64) == 0;
}

// Duration of `cycles` periods of a clock of `hz`, rounded down to the picosecond.
constexpr Time cycles_to_time(uint64_t cycles, uint64_t hz) {
    const unsigned __int128 p = static_cast<unsigned __int128>(cycles) * kS;
    return fits_64(p) ? static_cast<uint64_t>(p) / hz : static_cast<Time>(p / hz);
}

// The same rounded up, so that the last period is complete by then; kNever if that is past the
// end of time.
constexpr Time cycles_to_time_up(uint64_t cycles, uint64_t hz) {
    const unsigned __int128 p = static_cast<unsigned __int128>(cycles) * kS + hz - 1;
    if (fits_64(p))
        return static_cast<uint64_t>(p) / hz;
    const unsigned __int128 t = p / hz;
    return t >= kNever ? kNever : static_cast<Time>(t);
}

// Whole periods of a clock of `hz` that fit in `t`.
constexpr uint64_t time_to_cycles(Time t, uint64_t hz) {
    const unsigned __int128 p = static_cast<unsigned __int128>(t) * hz;
    return fits_64(p) ? static_cast<uint64_t>(p) / kS : static_cast<uint64_t>(p / kS);
}

constexpr double to_seconds(Time t) {
    return static_cast<double>(t) / static_cast<double>(kS);
}

}  // namespace vchip

#endif
