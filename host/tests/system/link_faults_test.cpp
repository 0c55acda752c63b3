// A peer that misbehaves on the wire as real links do: low stop bits, glitches inside a bit,
// breaks and a bit rate of its own. First what the USART makes of each, then what the firmware
// does with them on both builds.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "MyUart.h"
#include "board/motor_stage.h"
#include "board_fixture.h"
#include "system_fixture.h"
#include "system_stm32f10x.h"

using board::LineFault;
using vchip::kMs;

namespace {

struct WireCase {
    const char *name;
    double peer_baud;
    std::vector<board::SerialBurst> bursts;
    // What the receiver makes of each character: data, framing error, noise.
    std::vector<std::tuple<uint16_t, bool, bool>> expected;
};

void PrintTo(const WireCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<uint8_t> pattern() {
    // Every bit position both ways, and bytes with each level at both ends.
    return {0x55, 0xAA, 0x00, 0xFF, 0x01, 0x80, 0xFE, 0x7F, 0x32, 0xCE};
}

std::vector<std::tuple<uint16_t, bool, bool>> each(const std::vector<uint8_t> &bytes, bool fe,
                                                   bool ne) {
    std::vector<std::tuple<uint16_t, bool, bool>> out;
    for (uint8_t b : bytes)
        out.emplace_back(b, fe, ne);
    return out;
}

std::vector<std::tuple<uint16_t, bool, bool>> operator+(
    std::vector<std::tuple<uint16_t, bool, bool>> a,
    const std::vector<std::tuple<uint16_t, bool, bool>> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PeerWireTest : public BoardTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(PeerWireTest, ReceiverReadsWhatTheLineCarries) {
    const WireCase &c = GetParam();
    board::Scenario s;
    s.peer_baud = c.peer_baud;
    s.serial_in = c.bursts;
    build(s);
    SystemInit();
    My_USART_Config(USART1, 7500);
    std::vector<std::tuple<uint16_t, bool, bool>> got;
    chip().usart1.on_receive([&](const vchip::Usart::Received &r) {
        got.emplace_back(r.data, r.framing, r.noise);
        EXPECT_FALSE(r.parity);
    });
    core().idle_for(60 * kMs);
    EXPECT_EQ(got, c.expected);
}

const std::vector<uint8_t> kPattern = pattern();

INSTANTIATE_TEST_SUITE_P(
    Faults, PeerWireTest,
    ::testing::Values(
        WireCase{"Clean", 9600, {{0.005, kPattern}}, each(kPattern, false, false)},
        WireCase{"LowStopBitIsAFramingError",
                 9600,
                 {{0.005, kPattern, LineFault::Framing}},
                 each(kPattern, true, false)},
        WireCase{"GlitchIsNoiseAndTheBitStillReadsRight",
                 9600,
                 {{0.005, kPattern, LineFault::Noise}},
                 each(kPattern, false, true)},
        // One character of zeros with a low stop bit, then nothing until the line has been
        // high again: the receiver waits for a falling edge.
        WireCase{"BreakIsOneZeroWithAFramingError",
                 9600,
                 {{0.005, {}, LineFault::None, 4}, {0.005, {0x32, 0xCE}}},
                 each({0x00}, true, false) + each({0x32, 0xCE}, false, false)},
        WireCase{"FaultsLeaveTheNeighboursClean",
                 9600,
                 {{0.005, {0x11}},
                  {0.005, {0x22}, LineFault::Framing},
                  {0.005, {0x33}},
                  {0.005, {0x44}, LineFault::Noise},
                  {0.005, {0x55}}},
                 {{0x11, false, false},
                  {0x22, true, false},
                  {0x33, false, false},
                  {0x44, false, true},
                  {0x55, false, false}}},
        WireCase{"PeerTwoPerCentFast", 9792, {{0.005, kPattern}}, each(kPattern, false, false)},
        WireCase{"PeerTwoPerCentSlow", 9408, {{0.005, kPattern}}, each(kPattern, false, false)},
        WireCase{"GlitchFromAPeerTwoPerCentFast",
                 9792,
                 {{0.005, kPattern, LineFault::Noise}},
                 each(kPattern, false, true)}),
    [](const auto &info) { return std::string(info.param.name); });

// From a peer 2 % slow, the 8/16 and 9/16 samples of the first data bit sit 0.03 bit early, on
// the glitch's two ends: the glitch may take two of the three samples and the bit read wrong. The
// samples disagree all the same, so every such character is flagged.
class PeerGlitchTest : public BoardTest {};

TEST_F(PeerGlitchTest, FromAPeerTwoPerCentSlowIsStillNoise) {
    board::Scenario s;
    s.peer_baud = 9408;
    s.serial_in = {{0.005, kPattern, LineFault::Noise}};
    build(s);
    SystemInit();
    My_USART_Config(USART1, 7500);
    size_t noisy = 0;
    chip().usart1.on_receive(
        [&](const vchip::Usart::Received &r) { noisy += r.noise && !r.framing; });
    core().idle_for(60 * kMs);
    EXPECT_EQ(noisy, kPattern.size());
}

// Far enough off, the receiver's stop-bit sample lands outside the peer's stop bit: back to back,
// on the next start bit (fast peer) or on the last data bit (slow peer).
class PeerRateTest : public BoardTest, public ::testing::WithParamInterface<double> {};

TEST_P(PeerRateTest, SixPerCentOffBringsFramingErrors) {
    board::Scenario s;
    s.peer_baud = GetParam();
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 40; ++k)
        bytes.push_back(static_cast<uint8_t>(k * 37 + 11));
    s.serial_in = {{0.005, bytes}};
    build(s);
    SystemInit();
    My_USART_Config(USART1, 7500);
    int framing = 0, total = 0;
    chip().usart1.on_receive([&](const vchip::Usart::Received &r) {
        framing += r.framing;
        ++total;
    });
    core().idle_for(60 * kMs);
    EXPECT_GT(total, 0);
    EXPECT_GT(framing, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, PeerRateTest, ::testing::Values(10176.0, 9024.0, 11000.0, 8000.0),
                         [](const auto &info) {
                             return std::to_string(static_cast<int>(info.param)) + "baud";
                         });

// The peer's own receiver runs at its rate too: 2 % off it still hears the boat, 6 % off not.
class PeerHearingTest : public BoardTest,
                        public ::testing::WithParamInterface<std::pair<double, bool>> {};

TEST_P(PeerHearingTest, HearsTheBoatWhileItsRateIsCloseEnough) {
    board::Scenario s;
    s.peer_baud = GetParam().first;
    build(s);
    SystemInit();
    My_USART_Config(USART1, 7500);
    USART_Send_String(USART1, "bonjour bateau\r\n");
    core().idle_for(30 * kMs);
    std::string text;
    bool framing = false;
    for (const board::PeerByte &b : peer_log().received) {
        text += static_cast<char>(b.byte);
        framing |= b.framing_error;
    }
    EXPECT_EQ(text == "bonjour bateau\r\n" && !framing, GetParam().second) << text;
}

INSTANTIATE_TEST_SUITE_P(Rates, PeerHearingTest,
                         ::testing::Values(std::pair{9792.0, true}, std::pair{9408.0, true},
                                           std::pair{10176.0, false}, std::pair{9024.0, false}),
                         [](const auto &info) {
                             return std::to_string(static_cast<int>(info.param.first)) + "baud";
                         });

// What the motor does for a byte, from the turntable's table: the sign gives the direction, the
// magnitude the duty, its compare value truncated to 160ths and held high from 100 on.
std::pair<int, double> motor_for(uint8_t byte) {
    const int v = static_cast<signed char>(byte);
    const int ccr = std::abs(v) * 160 / 100;
    return {v >= 0 ? 1 : 0, ccr >= 160 ? 100.0 : ccr * 100.0 / 160};
}

}  // namespace

// Faulty bytes and breaks between good ones, on both builds and from a peer on time or 2 % off
// either way: the motor stays at the last good byte through them, and the battery line goes on
// pass after pass.
class LinkFaultSystemTest : public SystemRun,
                            public ::testing::WithParamInterface<std::tuple<Build, double>> {
  protected:
    Build build() const override { return std::get<0>(GetParam()); }
    double peer_baud() const { return std::get<1>(GetParam()); }
};

TEST_P(LinkFaultSystemTest, MotorHoldsTheLastGoodByteThroughFaults) {
    struct Step {
        board::SerialBurst burst;
        uint8_t last_good;  // what the motor must show once the burst is through
    };
    const Step steps[] = {
        {{0.20, {0x32}}, 0x32},
        {{0.25, {0x9C, 0x00, 0x7F}, LineFault::Framing}, 0x32},
        {{0.30, {0xCE, 0x64, 0x01}, LineFault::Noise}, 0x32},
        {{0.35, {}, LineFault::None, 20}, 0x32},
        {{0.40, {0xCE}}, 0xCE},
        {{0.45, {}, LineFault::None, 1}, 0xCE},
        {{0.50, {0x32}, LineFault::Framing}, 0xCE},
        {{0.55, {0x00}}, 0x00},
        {{0.60, {0x64}, LineFault::Noise}, 0x00},
    };
    board::Scenario s;
    s.duration_s = 0.7;
    s.peer_baud = peer_baud();
    std::vector<double> times;
    for (const Step &step : steps) {
        s.serial_in.push_back(step.burst);
        times.push_back(step.burst.t_s + 0.045);
    }
    run(s, times);
    ASSERT_EQ(samples.size(), std::size(steps));
    for (size_t k = 0; k < std::size(steps); ++k) {
        const auto [dir, duty] = motor_for(steps[k].last_good);
        EXPECT_EQ(samples[k].motor_dir, dir) << "after burst " << k;
        EXPECT_NEAR(samples[k].motor_duty_pct, duty, 1e-6) << "after burst " << k;
    }
    const std::vector<double> lines = line_starts("Tension de la pile : 12V\r\n");
    ASSERT_GE(lines.size(), 20u);
    for (size_t k = 1; k < lines.size(); ++k)
        EXPECT_LT(lines[k] - lines[k - 1], 0.03) << "line " << k;
}

INSTANTIATE_TEST_SUITE_P(BuildsAndRates, LinkFaultSystemTest,
                         ::testing::Combine(::testing::ValuesIn(all_builds()),
                                            ::testing::Values(9600.0, 9792.0, 9408.0)),
                         [](const auto &info) {
                             const double baud = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param) == Build::Host ? "HostBuild"
                                                                                       : "Image") +
                                    (baud == 9600  ? "OnTime"
                                     : baud > 9600 ? "TwoPerCentFast"
                                                   : "TwoPerCentSlow");
                         });
