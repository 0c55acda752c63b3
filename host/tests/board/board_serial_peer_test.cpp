// The remote peer on USART1: its 9600-baud receiver hears the firmware's greeting, or garbage
// when the boat's line runs slow, and its transmitter's bytes reach the firmware's handler.
#include <string>
#include <vector>

#include "MyUart.h"
#include "board/serial_peer.h"
#include "board_fixture.h"
#include "system_stm32f10x.h"

using board::PeerByte;
using vchip::kMs;

namespace {

std::vector<int> delivered;
void record(signed char c) {
    delivered.push_back(c);
}

class SerialPeerTest : public BoardTest {
  protected:
    void start(const board::Scenario &s) {
        build(s);
        SystemInit();
        My_USART_Config(USART1, 7500);
    }
    std::string text(const std::vector<PeerByte> &bytes) {
        std::string t;
        for (const PeerByte &b : bytes)
            t += static_cast<char>(b.byte);
        return t;
    }
};

TEST_F(SerialPeerTest, HearsTheGreetingAtTheBoatsTimes) {
    start(board::Scenario{});
    std::string streamed;
    board().peer().on_receive([&](const PeerByte &b) { streamed += static_cast<char>(b.byte); });
    USART_Send_String(USART1, "bonjour bateau\r\n");
    core().idle_for(30 * kMs);
    const auto &got = peer_log().received;
    EXPECT_EQ(text(got), "bonjour bateau\r\n");
    EXPECT_EQ(streamed, "bonjour bateau\r\n");
    const auto &frames = usart1_sent();
    ASSERT_EQ(frames.size(), got.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_FALSE(got[k].framing_error) << k;
        EXPECT_EQ(got[k].start, frames[k].start) << k;
    }
}

TEST_F(SerialPeerTest, HearsGarbageFromALineNineTimesSlower) {
    board::Scenario dead;
    dead.crystal_ok = false;  // the clock stays on the 8 MHz internal oscillator
    start(dead);
    USART_Send_String(USART1, "bonjour bateau\r\n");
    core().idle_for(200 * kMs);
    const auto &got = peer_log().received;
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.size(), 16u) << "a fast receiver finds several frames in each slow character";
    EXPECT_NE(text(got), "bonjour bateau\r\n");
    int framing = 0;
    for (const PeerByte &b : got)
        framing += b.framing_error;
    EXPECT_GT(framing, 0);
    // A low bit nine peer bits long reads as a 0x00 character with a bad stop bit.
    EXPECT_EQ(got[0].byte, 0x00);
}

TEST_F(SerialPeerTest, SendsTheScenariosBytesBackToBackAndLiveOnes) {
    board::Scenario s;
    s.serial_in = {{0.010, {0x32, 0xCE}}, {0.0105, {0x7F}}};  // the second burst overlaps
    start(s);
    delivered.clear();
    USART_IT_Receive_Enable(USART1);
    Init_IT_Receive(record);
    core().idle_for(20 * kMs);
    const vchip::Time live = chip().now();
    board().peer().send({0x80});
    core().idle_for(5 * kMs);
    EXPECT_EQ(delivered, (std::vector<int>{50, -50, 127, -128}));
    const auto &sent = peer_log().sent;
    ASSERT_EQ(sent.size(), 4u);
    const vchip::Time char_time = board::SerialPeer::bit_edge(0, 10);
    EXPECT_EQ(sent[0].start, 10 * kMs);
    EXPECT_EQ(sent[1].start, sent[0].start + char_time);
    EXPECT_EQ(sent[2].start, sent[1].start + char_time);
    EXPECT_EQ(sent[3].start, live) << "a live byte goes at once on a free line";
}

}  // namespace
