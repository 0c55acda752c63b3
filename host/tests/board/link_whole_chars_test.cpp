// The peer hands its characters to the USART whole when nobody else watches PA10, instead of
// edge by edge. Both ways must look the same from everywhere: the same characters with the same
// flags at the same times, the same status register and interrupt request, the same pin level.
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "MyUart.h"
#include "board_fixture.h"
#include "system_stm32f10x.h"

using board::LineFault;
using vchip::kMs;
using vchip::kUs;
using vchip::Time;

namespace {

struct WaveCase {
    const char *name;
    double peer_baud;
    std::vector<board::SerialBurst> bursts;
    Time read_after = 20 * kUs;  // how long the reader takes to fetch a character from DR
};

void PrintTo(const WaveCase &c, std::ostream *os) {
    *os << c.name;
}

// What anyone could see of the receiver over a run.
struct Seen {
    std::vector<std::tuple<Time, Time, uint16_t, bool, bool, bool, bool>> received;
    std::vector<std::tuple<Time, uint32_t, bool>> changes;  // (t, SR, IRQ) as they change
    std::vector<std::pair<Time, bool>> pin;                 // PA10 in IDR, as it changes
};

constexpr uint16_t kRxne = 1u << 5, kIdleie = 1u << 4, kRxneie = 1u << 5;

class WholeCharacterTest : public BoardTest, public ::testing::WithParamInterface<WaveCase> {
  protected:
    Seen run(bool someone_watches) {
        const WaveCase &c = GetParam();
        board::Scenario s;
        s.peer_baud = c.peer_baud;
        s.serial_in = c.bursts;
        build(s);
        if (someone_watches)
            chip().gpioa.watch(10, [](bool) {});  // a probe on the pin: edge by edge
        SystemInit();
        My_USART_Config(USART1, 7500);
        USART1->CR1 |= kRxneie | kIdleie;
        Seen seen;
        vchip::Usart &usart = chip().usart1;
        usart.on_receive([&](const vchip::Usart::Received &r) {
            seen.received.emplace_back(r.start, r.done, r.data, r.framing, r.noise, r.parity,
                                       r.overrun);
        });
        // Looks at the status at every event of the USART's own and on a fine grid between, and
        // at the pin on a grid fine enough for a glitch; reads DR some time after RXNE is seen,
        // as a handler would.
        vchip::Event read_dr(chip().scheduler, [&] { usart.read(0x04, 2); });
        std::unique_ptr<vchip::Event> look;
        look = std::make_unique<vchip::Event>(chip().scheduler, [&] {
            const Time now = chip().now();
            const uint32_t sr = usart.read(0x00, 2);
            const bool irq = chip().nvic.pending(37);
            if (seen.changes.empty() || std::get<1>(seen.changes.back()) != sr ||
                std::get<2>(seen.changes.back()) != irq)
                seen.changes.emplace_back(now, sr, irq);
            if ((sr & kRxne) && !read_dr.armed())
                read_dr.schedule_at(now + c.read_after);
            const Time next = usart.next_change(0x00);
            look->schedule_at(std::min<Time>(next > now ? next : vchip::kNever, now + 3 * kUs));
        });
        look->schedule_at(chip().now());
        std::unique_ptr<vchip::Event> pin;
        pin = std::make_unique<vchip::Event>(chip().scheduler, [&] {
            const bool level = (chip().gpioa.read(0x08, 4) >> 10) & 1u;
            if (seen.pin.empty() || seen.pin.back().second != level)
                seen.pin.emplace_back(chip().now(), level);
            pin->schedule_at(chip().now() + 1 * kUs);
        });
        pin->schedule_at(chip().now());
        core().idle_for(80 * kMs);
        return seen;
    }
};

TEST_P(WholeCharacterTest, SameAsEdgeByEdge) {
    const Seen edges = run(true);
    const Seen whole = run(false);
    EXPECT_FALSE(edges.received.empty());
    EXPECT_EQ(whole.received, edges.received);
    ASSERT_EQ(whole.changes.size(), edges.changes.size());
    for (size_t k = 0; k < whole.changes.size(); ++k)
        ASSERT_EQ(whole.changes[k], edges.changes[k]) << "change " << k;
    EXPECT_GT(edges.pin.size(), 2u);
    EXPECT_EQ(whole.pin, edges.pin);
}

std::vector<uint8_t> bytes(size_t n, unsigned seed) {
    std::vector<uint8_t> out;
    for (size_t k = 0; k < n; ++k)
        out.push_back(static_cast<uint8_t>((k * 73 + seed * 29) ^ (k >> 2)));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Waveforms, WholeCharacterTest,
    ::testing::Values(
        WaveCase{"Clean", 9600, {{0.005, bytes(20, 1)}}},
        WaveCase{"Spaced", 9600, {{0.005, {0x55}}, {0.008, {0xAA}}, {0.0095, {0x00, 0xFF}}}},
        WaveCase{"Framing", 9600, {{0.005, bytes(10, 2), LineFault::Framing}}},
        WaveCase{"Noise", 9600, {{0.005, bytes(10, 3), LineFault::Noise}}},
        WaveCase{
            "Break", 9600, {{0.005, {0x31}}, {0.005, {}, LineFault::None, 3}, {0.005, {0x32}}}},
        WaveCase{"Mixed",
                 9600,
                 {{0.005, bytes(5, 4)},
                  {0.005, bytes(5, 5), LineFault::Framing},
                  {0.005, {}, LineFault::None, 1},
                  {0.005, bytes(5, 6), LineFault::Noise},
                  {0.005, bytes(5, 7)}}},
        WaveCase{"TwoPerCentFast", 9792, {{0.005, bytes(20, 8)}}},
        WaveCase{"TwoPerCentSlow", 9408, {{0.005, bytes(20, 9), LineFault::Noise}}},
        WaveCase{"SixPerCentFast", 10176, {{0.005, bytes(30, 10)}}},
        WaveCase{"SixPerCentSlow", 9024, {{0.005, bytes(30, 11), LineFault::Framing}}},
        // Start bits half a bit long: false starts. Bits twice as long: edges heard between the
        // characters the receiver makes out of one.
        WaveCase{"TwiceAsFast", 19200, {{0.005, bytes(30, 12)}, {0.006, {}, LineFault::None, 2}}},
        WaveCase{"HalfAsFast", 4800, {{0.005, bytes(15, 13)}, {0.005, {}, LineFault::None, 2}}},
        WaveCase{"SlowReaderOverruns", 9600, {{0.005, bytes(12, 14)}}, 1500 * kUs}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The other way: the peer takes the boat's characters whole from its USART when it alone
// watches PA9, and must read from them what it reads from the pin's edges.
namespace {

struct FrameCase {
    const char *name;
    bool crystal_ok;
    uint16_t brr;
    double peer_baud;
    bool transmitter_off_midway = false;
};

void PrintTo(const FrameCase &c, std::ostream *os) {
    *os << c.name;
}

class WholeFrameTest : public BoardTest, public ::testing::WithParamInterface<FrameCase> {
  protected:
    std::vector<std::tuple<Time, Time, uint8_t, bool>> run(bool someone_watches) {
        const FrameCase &c = GetParam();
        board::Scenario s;
        s.crystal_ok = c.crystal_ok;
        s.peer_baud = c.peer_baud;
        build(s);
        if (someone_watches)
            chip().gpioa.watch(9, [](bool) {});
        SystemInit();
        My_USART_Config(USART1, c.brr);
        char text[] = "bonjour bateau\r\nTension de la pile : 12V\r\n";
        if (c.transmitter_off_midway) {
            for (int k = 0; k < 10; ++k)
                USART_Send_Char(USART1, text[k]);
            core().idle_for(vchip::kUs * 300);
            USART1->CR1 &= static_cast<uint16_t>(~0x8u);  // TE off with a character on the line
            core().idle_for(5 * kMs);
            USART1->CR1 |= 0x8u;
        }
        USART_Send_String(USART1, text);
        core().idle_for(c.crystal_ok ? 60 * kMs : 500 * kMs);
        std::vector<std::tuple<Time, Time, uint8_t, bool>> got;
        for (const board::PeerByte &b : peer_log().received)
            got.emplace_back(b.start, b.end, b.byte, b.framing_error);
        return got;
    }
};

TEST_P(WholeFrameTest, SameAsEdgeByEdge) {
    const auto edges = run(true);
    const auto whole = run(false);
    EXPECT_GT(edges.size(), 10u);
    EXPECT_EQ(whole, edges);
}

INSTANTIATE_TEST_SUITE_P(Lines, WholeFrameTest,
                         ::testing::Values(FrameCase{"OnTime", true, 7500, 9600},
                                           // Nine times slower: several characters read out of
                                           // each, from edges inside the boat's characters.
                                           FrameCase{"DeadCrystal", false, 7500, 9600},
                                           // Twice as fast: start bits too short, read as glitches.
                                           FrameCase{"BoatTwiceAsFast", true, 3750, 9600},
                                           FrameCase{"PeerSixPerCentFast", true, 7500, 10176},
                                           FrameCase{"PeerSixPerCentSlow", true, 7500, 9024},
                                           FrameCase{"TransmitterOffMidway", true, 7500, 9600,
                                                     true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The n-th of a run of random waves: rates from 300 to 4.5 M baud, a break now and then, and a
// glitch in every third.
vchip::RxWave random_wave(std::mt19937_64 &random, int n) {
    const uint64_t milli_bauds[] = {9600000, 9601234, 115200000, 300000, 4500000000};
    vchip::RxWave w{random() % vchip::kMaxTime, milli_bauds[random() % 5],
                    1 + (n % 5 == 0 ? random() % 40 : random() % 3),
                    static_cast<uint16_t>(random()), static_cast<uint8_t>(random() % 17)};
    if (n % 3 == 0) {
        w.glitch_from = random() % (64 * (w.low_bits + w.tail_bits + 2));
        w.glitch_to = w.glitch_from + random() % 200;
    }
    return w;
}

// An instant on or beside one of the wave's edges, or (one time in four) anywhere around it.
Time random_instant(std::mt19937_64 &random, const vchip::RxWave &w, int k) {
    const uint64_t edge = random() % (64 * (w.low_bits + w.tail_bits) + 2);
    return k % 4 == 0 ? w.start - 5 + random() % (w.end() - w.start + 10)
                      : w.at(edge) - 1 + random() % 3;
}

// The receiver reads a wave from a table of its edges: every level and every next change must be
// the closed form's, in and out of order, with and without a glitch, and for a break too long
// for the table. Instants sit on and beside each edge, where a rounding slip would show. Every
// other table is laid out from the offsets kept from the waves before, at a rate that changes.
TEST(HeldWaveTest, ReadsAsTheClosedForm) {
    std::mt19937_64 random(7);
    vchip::HeldWave::Rate rate;
    int differ = 0;
    for (int n = 0; n < 3000; ++n) {
        const vchip::RxWave w = random_wave(random, n);
        const vchip::HeldWave held(w, n % 2 == 0 ? &rate : nullptr);
        differ += held.end() != w.end();
        for (int k = 0; k < 30; ++k) {
            const Time t = random_instant(random, w, k);
            differ += held.level_at(t) != w.level_at(t);
            differ += held.next_change_after(t) != w.next_change_after(t);
        }
    }
    EXPECT_EQ(differ, 0);
}

// The receiver answers the samples inside a span from the level found for the first: the closed
// form must hold that level over the whole span, with no change inside it.
TEST(HeldWaveTest, SpanHoldsOneLevelOfTheClosedForm) {
    std::mt19937_64 random(11);
    int differ = 0;
    for (int n = 0; n < 3000; ++n) {
        const vchip::RxWave w = random_wave(random, n);
        const vchip::HeldWave held(w);
        for (int k = 0; k < 30; ++k) {
            const Time t = random_instant(random, w, k);
            // The span of the whole level, and the shorter one of the bit alone.
            for (bool whole : {true, false}) {
                Time from = 0, until = 0;
                const bool level =
                    whole ? held.level_span(t, from, until) : held.bit_span(t, from, until);
                differ += level != w.level_at(t) || w.level_at(from) != level;
                differ += from > t || t >= until;
                differ += w.next_change_after(from) < until;
            }
        }
    }
    EXPECT_EQ(differ, 0);
}

// A receiver that finds each bit's samples inside one bit of the wave takes the bits from the
// wave's levels: wherever bits_cover() says so, the closed form must read those levels at every
// instant of each window. Receivers a little faster or slower than the wave, and windows as wide
// as a bit, find both answers.
TEST(HeldWaveTest, CoveredBitsReadAsTheClosedForm) {
    std::mt19937_64 random(13);
    int covered = 0, not_covered = 0, differ = 0;
    for (int n = 0; n < 2000; ++n) {
        const uint64_t milli_baud = 9600000 + random() % 1200000 - 600000;
        vchip::RxWave w{random() % vchip::kMaxTime, milli_baud, 1,
                        static_cast<uint16_t>(random() | 1u << 8), 9};
        if (n % 4 == 0) {
            w.glitch_from = 64 + random() % 500;
            w.glitch_to = w.glitch_from + 4;
        }
        const vchip::HeldWave held(w);
        const Time step = vchip::cycles_to_time(1000, 9600000);
        const Time lo = (random() % 9) * step / 16, hi = lo + (random() % 8) * step / 16;
        const unsigned last = 1 + random() % 9;
        if (!held.bits_cover(1, last, step, lo, hi)) {
            ++not_covered;
            continue;
        }
        ++covered;
        differ += w.glitch_from != w.glitch_to;  // a glitch is never covered
        for (unsigned i = 1; i <= last; ++i) {
            const bool bit = ((held.levels() >> i) & 1u) != 0;
            for (Time t = w.start + i * step + lo; t <= w.start + i * step + hi; t += step / 64)
                differ += w.level_at(t) != bit;
            differ += w.level_at(w.start + i * step + hi) != bit;
        }
    }
    EXPECT_GT(covered, 100);
    EXPECT_GT(not_covered, 100);
    EXPECT_EQ(differ, 0);
}

}  // namespace
