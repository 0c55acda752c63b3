// The capture's decoders on wires drawn by hand: a character on the serial line, clean, with
// glitches and with a low stop bit; a quadrature sequence both ways and faster than the analyser;
// SPI frames with the clock's set-up edge in front of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "wires.h"

namespace {

using check::Time;
constexpr Time kBit = vchip::kS / 9600;
constexpr Time kSample = vchip::kUs;  // a 1 MHz analyser
using Wire = std::vector<std::pair<Time, bool>>;

// One 8N1 character starting at `start`: the line's level from each bit's edge.
Wire character(Time start, uint8_t byte, bool stop) {
    Wire out{{start, false}};
    for (int k = 0; k < 9; ++k)
        out.emplace_back(start + (k + 1) * kBit, k < 8 ? ((byte >> k) & 1) != 0 : stop);
    out.emplace_back(start + 10 * kBit, true);
    return out;
}

struct Pulse {
    Time at, width;  // the line flipped from `at` for `width`
};

Wire with_pulses(Wire wire, const std::vector<Pulse> &pulses) {
    for (const Pulse &p : pulses) {
        bool level = true;
        for (const auto &[t, l] : wire)
            level = t <= p.at ? l : level;
        wire.emplace_back(p.at, !level);
        wire.emplace_back(p.at + p.width, level);
    }
    std::stable_sort(wire.begin(), wire.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return wire;
}

TEST(UartDecoder, ReadsEachBitAsTheUsartDoesThroughGlitches) {
    const Time start = 1000 * kSample;
    const Time bit2 = start + 3 * kBit + kBit / 2;  // the middle of data bit 2
    struct Case {
        const char *what;
        std::vector<Pulse> pulses;
        bool stop;
        int byte;  // -1: a framing error
    };
    const Case cases[] = {
        {"clean", {}, true, 0x35},
        {"a sample's glitch at a bit's middle", {{bit2, kSample}}, true, 0x35},
        {"a glitch on the idle line before", {{start - 200 * kSample, kSample}}, true, 0x35},
        {"noise over all three of a bit's samples", {{bit2 - kBit / 8, kBit / 4}}, true, 0x31},
        {"the stop bit low", {}, false, -1},
    };
    for (const Case &c : cases) {
        std::vector<check::UartDecoder::Byte> got;
        check::UartDecoder d(kBit, kSample / 2,
                             [&](const check::UartDecoder::Byte &b) { got.push_back(b); });
        d.reset(true);
        for (const auto &[t, level] : with_pulses(character(start, 0x35, c.stop), c.pulses))
            d.change(t, level);
        d.advance(start + 20 * kBit);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].framing ? -1 : got[0].data, c.byte) << c.what;
        EXPECT_EQ(got[0].start, start) << c.what;
        EXPECT_EQ(got[0].done, start - kSample / 2 + 9 * kBit + kBit / 2) << c.what;
    }
}

TEST(QuadratureDecoder, CountsEveryEdgeBothWaysAndTwoForAStepTooFastToSee) {
    check::QuadratureDecoder q;
    q.reset(false, false);
    // Up: 00 10 11 01 00, A leading.
    const bool up[][2] = {{true, false}, {true, true}, {false, true}, {false, false}};
    for (const auto &s : up)
        EXPECT_TRUE(q.change(s[0], s[1]));
    EXPECT_EQ(q.position(), 4);
    EXPECT_FALSE(q.change(false, false));  // no change, no count
    // Down one, then both phases at once: two more the way it last went.
    q.change(false, true);
    EXPECT_EQ(q.position(), 3);
    q.change(true, false);
    EXPECT_EQ(q.position(), 1);
    EXPECT_EQ(q.double_steps(), 1u);
}

TEST(SpiDecoder, FramesFromRisingEdgesAfterAFallOnlyWhileSelected) {
    std::vector<std::pair<int, int>> frames;
    std::vector<Time> starts;
    check::SpiDecoder spi([&](Time start, uint8_t mosi, uint8_t miso) {
        frames.emplace_back(mosi, miso);
        starts.push_back(start);
    });
    spi.reset(false);
    Time t = 0;
    auto byte = [&](uint8_t mosi, uint8_t miso) {
        for (int b = 7; b >= 0; --b) {
            spi.clock(t += kSample, false, false, false);
            spi.clock(t += kSample, true, (mosi >> b) & 1, (miso >> b) & 1);
        }
        t += 10 * kSample;
    };
    byte(0x12, 0x34);  // not selected: nothing
    spi.select(true);
    spi.clock(t += kSample, true, true, true);  // the pin's set-up rising edge: no bit
    byte(0xF2, 0x00);
    byte(0x00, 0xA5);
    // A frame left at three bits, the clock then idle long: dropped, the next one whole.
    for (int b = 0; b < 3; ++b) {
        spi.clock(t += kSample, false, false, false);
        spi.clock(t += kSample, true, true, true);
    }
    t += 100 * kSample;
    byte(0x5A, 0x0F);
    const std::vector<std::pair<int, int>> expected{{0xF2, 0x00}, {0x00, 0xA5}, {0x5A, 0x0F}};
    EXPECT_EQ(frames, expected);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_LT(starts[1], starts[2]);
}

}  // namespace
