// A million random bytes at the full line rate, a tenth of them framing errors, a tenth glitched
// and breaks between, in stretches back to back: the boat takes every clean byte and no other,
// steers by the last one, and its battery line never stalls.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <random>

#include "board/motor_stage.h"
#include "system_fixture.h"

using board::LineFault;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif

// The image on the instruction-set simulator runs about three times slower than the host build,
// and the sanitizers about ten times: each takes a tenth of the stream.
#ifdef HOSTILE_SANITIZED
constexpr size_t kHostBytes = 100000, kImageBytes = 10000;
#else
constexpr size_t kHostBytes = 1000000, kImageBytes = 100000;
#endif
constexpr double kStart = 0.1;  // the firmware has installed its callback by then

struct Stretch {
    board::SerialBurst burst;
    std::optional<uint8_t> last_good;  // the last clean byte sent up to its end
};

std::vector<Stretch> hostile_stream(uint64_t seed, size_t bytes, double &line_s) {
    std::mt19937_64 rng(seed);
    std::vector<Stretch> out;
    std::optional<uint8_t> last_good;
    uint64_t bits = 0;
    size_t sent = 0;
    while (sent < bytes) {
        board::SerialBurst b{kStart, {}};
        const unsigned kind = rng() % 10;
        if (kind == 0) {
            b.break_chars = 1 + static_cast<uint32_t>(rng() % 4);
            bits += 10ull * b.break_chars + 1;
        } else {
            b.fault = kind == 1   ? LineFault::Framing
                      : kind == 2 ? LineFault::Noise
                                  : LineFault::None;
            const size_t n = std::min<size_t>(1 + rng() % 64, bytes - sent);
            for (size_t k = 0; k < n; ++k)
                b.bytes.push_back(static_cast<uint8_t>(rng()));
            sent += n;
            bits += n * (b.fault == LineFault::Framing ? 11 : 10);
            if (b.fault == LineFault::None)
                last_good = b.bytes.back();
        }
        out.push_back({b, last_good});
    }
    line_s = static_cast<double>(bits) / board::SerialPeer::kBaud;
    return out;
}

std::pair<int, double> motor_for(uint8_t byte) {
    const int v = static_cast<signed char>(byte);
    const int ccr = std::abs(v) * 160 / 100;
    return {v >= 0 ? 1 : 0, ccr >= 160 ? 100.0 : ccr * 100.0 / 160};
}

}  // namespace

class HostileStreamTest : public SystemRun, public ::testing::WithParamInterface<Build> {
  protected:
    Build build() const override { return GetParam(); }
};

TEST_P(HostileStreamTest, TakesEveryCleanByteAndNoOtherWithoutAStall) {
    const size_t bytes = GetParam() == Build::Host ? kHostBytes : kImageBytes;
    double line_s = 0;
    const std::vector<Stretch> stretches = hostile_stream(10, bytes, line_s);
    board::Scenario s;
    s.duration_s = kStart + line_s + 0.1;
    for (const Stretch &st : stretches)
        s.serial_in.push_back(st.burst);

    size_t clean_sent = 0, taken = 0, faulty_taken = 0, overruns = 0, wrong_motor = 0;
    size_t lines = 0;
    double longest_gap = 0, last_line = 0;
    size_t stretch = 0, left_in_stretch = 0;
    std::deque<std::pair<vchip::Time, size_t>> checks;  // (when, stretch) still to look at
    std::unique_ptr<vchip::Event> check;
    std::deque<bool> faulty;  // the characters on their way, oldest first: sent faulty?

    run(s, {}, [&](board::Board &b) {
        check = std::make_unique<vchip::Event>(b.chip().scheduler, [&] {
            const auto [when, k] = checks.front();
            checks.pop_front();
            const auto &good = stretches[k].last_good;
            if (good) {
                const auto [dir, duty] = motor_for(*good);
                const bool right = (b.motor().direction() ? 1 : 0) == dir &&
                                   std::abs(b.motor().speed().duty_pct - duty) < 1e-6;
                if (!right && ++wrong_motor <= 5)
                    ADD_FAILURE() << "stretch " << k << ": motor not at byte " << int{*good};
            }
            if (!checks.empty())
                check->schedule_at(checks.front().first);
        });
        b.peer().on_send([&](const board::PeerByte &p) {
            if (left_in_stretch == 0) {
                const board::SerialBurst &burst = stretches[stretch].burst;
                left_in_stretch = burst.break_chars ? 1 : burst.bytes.size();
            }
            const bool bad = p.fault != LineFault::None || p.break_chars != 0;
            clean_sent += !bad;
            faulty.push_back(bad);
            if (--left_in_stretch == 0) {
                // Looked at half a character after its end: the firmware has taken it, the
                // next one is not in yet.
                checks.emplace_back(p.end + board::SerialPeer::bit_edge(0, 5), stretch++);
                if (!check->armed())
                    check->schedule_at(checks.front().first);
            }
        });
        b.chip().usart1.on_receive([&](const vchip::Usart::Received &r) {
            const bool bad = faulty.empty() || faulty.front();
            if (!faulty.empty())
                faulty.pop_front();
            overruns += r.overrun;
            if (!r.framing && !r.noise && !r.overrun) {
                ++taken;
                faulty_taken += bad;
            }
        });
        b.peer().on_receive([&](const board::PeerByte &p) {
            if (p.byte != '\n')
                return;
            const double t = vchip::to_seconds(p.end);
            if (lines++ > 0)
                longest_gap = std::max(longest_gap, t - last_line);
            last_line = t;
        });
    });

    EXPECT_EQ(stretch, stretches.size());
    EXPECT_TRUE(checks.empty());
    EXPECT_EQ(wrong_motor, 0u);
    EXPECT_EQ(overruns, 0u);
    EXPECT_EQ(taken, clean_sent);
    EXPECT_EQ(faulty_taken, 0u);
    // A pass is one battery line, about 26 ms: no gap longer than two.
    EXPECT_LT(longest_gap, 0.052);
    EXPECT_GT(lines, static_cast<size_t>(line_s / 0.03));
    RecordProperty("bytes_sent", std::to_string(bytes));
    RecordProperty("bytes_taken", std::to_string(taken));
    RecordProperty("passes", std::to_string(lines));
    RecordProperty("longest_gap_ms", std::to_string(longest_gap * 1e3));
    std::cout << "hostile stream: " << bytes << " bytes sent (" << clean_sent << " clean), "
              << taken << " taken, " << lines << " passes, longest gap between battery lines "
              << longest_gap * 1e3 << " ms, over " << s.duration_s << " s simulated\n";
}

INSTANTIATE_TEST_SUITE_P(Builds, HostileStreamTest, ::testing::ValuesIn(all_builds()), build_name);
