// What the chip tells the world outside about its alternate-function outputs: when they will
// next change, from any time on, and, for a pin asked to be tracked, each edge when it happens.
#include <ostream>
#include <vector>

#include "fixture.h"
#include "stm32f10x.h"

using vchip::kNever;
using vchip::kUs;
using vchip::Time;

namespace {

struct Edge {
    Time time;
    bool level;
    bool operator==(const Edge &o) const { return time == o.time && level == o.level; }
};
[[maybe_unused]] std::ostream &operator<<(std::ostream &out, const Edge &e) {
    return out << (e.level ? "rise@" : "fall@") << e.time;
}

// The edges the port announces from now on, if nothing is touched.
std::vector<Edge> walk(vchip::Gpio &port, int pin, Time now, int max_edges) {
    std::vector<Edge> edges;
    bool level = port.level(pin);
    for (Time t = now; static_cast<int>(edges.size()) < max_edges;) {
        t = port.next_change_after(pin, t);
        if (t == kNever)
            break;
        level = !level;
        edges.push_back({t, level});
    }
    return edges;
}

class PinEdgesTest : public VirtualChipTest {
  protected:
    // TIM4 at the reset clock (8 MHz), 1 us ticks, a 1 ms period; channels 3 (PB8) and 4 (PB9)
    // in PWM mode 1 high for 250 us.
    void start_pwm() {
        RCC->APB1ENR |= 1u << 2;
        RCC->APB2ENR |= 1u << 3;
        GPIOB->CRH = (GPIOB->CRH & ~0xFFu) | 0xAA;
        TIM4->PSC = 7;
        TIM4->ARR = 999;
        TIM4->CCMR2 = (6u << 4) | (6u << 12);
        TIM4->CCR3 = 250;
        TIM4->CCR4 = 250;
        TIM4->CCER = (1u << 8) | (1u << 12);
        TIM4->EGR = 1;
        TIM4->CR1 = 1;
    }
};

TEST_F(PinEdgesTest, TimerEdgesAreForeseenFromAnyTimeAndTrackedWhenAsked) {
    start_pwm();
    const Time t0 = chip.now();
    const std::vector<Edge> foreseen = walk(chip.gpiob, 8, t0, 6);
    ASSERT_EQ(foreseen.size(), 6u);
    for (size_t k = 0; k < foreseen.size(); ++k) {
        const Time gap = k == 0 ? foreseen[0].time - t0 : foreseen[k].time - foreseen[k - 1].time;
        EXPECT_EQ(foreseen[k].level, k % 2 == 1) << k;
        EXPECT_EQ(gap, foreseen[k].level ? 750 * kUs : 250 * kUs) << k;
    }
    // From a time in the future, the walk picks up where it would be then.
    EXPECT_EQ(chip.gpiob.next_change_after(8, foreseen[2].time), foreseen[3].time);
    EXPECT_EQ(chip.gpiob.next_change_after(8, foreseen[2].time - 1), foreseen[2].time);

    std::vector<Edge> tracked, untracked;
    chip.gpiob.watch(8, [&](bool level) { tracked.push_back({chip.now(), level}); });
    chip.gpiob.watch(9, [&](bool level) { untracked.push_back({chip.now(), level}); });
    chip.gpiob.track_edges(8);
    ASSERT_EQ(tracked, (std::vector<Edge>{{t0, true}})) << "the level it already had";
    tracked.clear();
    chip.advance(foreseen[5].time - chip.now());
    EXPECT_EQ(tracked, foreseen);
    EXPECT_TRUE(untracked.empty()) << "an untracked pin costs no event per edge";

    // A register write moves the edges to come: the tracking follows at once.
    tracked.clear();
    TIM4->CCR3 = 500;  // no preload: in force now
    const std::vector<Edge> moved = walk(chip.gpiob, 8, chip.now(), 4);
    chip.advance(moved.back().time - chip.now());
    EXPECT_EQ(tracked, moved);
    EXPECT_EQ(moved[1].time - moved[0].time, 500 * kUs);

    // Switching the channel off stops the edges; the watcher sees the pin settle low.
    tracked.clear();
    TIM4->CCER = 0;
    EXPECT_EQ(chip.gpiob.next_change_after(8, chip.now()), kNever);
    chip.advance(3 * vchip::kMs);
    EXPECT_TRUE(tracked.empty() || (tracked.size() == 1 && !tracked[0].level));
}

// USART and SPI refresh their own pins at each edge; their foreseen edges must match those.
TEST_F(PinEdgesTest, SerialAndSpiEdgesAreForeseenUpToTheWaitingFrame) {
    RCC->APB2ENR |= (1u << 2) | (1u << 12) | (1u << 14);
    GPIOA->CRL = (GPIOA->CRL & ~0xFFF00000u) | 0xB4B00000u;  // PA5 SCK, PA6 MISO, PA7 MOSI
    GPIOA->CRH = (GPIOA->CRH & ~0xF0u) | 0xB0u;              // PA9 TX
    USART1->BRR = 833;                                       // 9600 baud at 8 MHz
    USART1->CR1 = (1u << 13) | (1u << 3);
    SPI1->CR1 = 0x0300 | (3u << 3) | 0x4 | 0x3;  // master, mode 3, /16
    SPI1->CR1 |= 0x40;

    chip.advance(2 * vchip::kMs);  // past the idle frame a newly enabled transmitter sends
    USART1->DR = 0x55;
    USART1->DR = 0xA3;  // waits in the data register
    SPI1->DR = 0x96;
    SPI1->DR = 0x3C;  // waits in the transmit buffer
    struct Case {
        vchip::Gpio &port;
        int pin;
        size_t edges;
    };
    // Both frames start now, so their first edge is already past: 0x55 then 0xA3 on TX, 16 clock
    // edges per frame on SCK, 0x96 then 0x3C on MOSI.
    const Case cases[] = {{chip.gpioa, 9, 9 + 6}, {chip.gpioa, 5, 31}, {chip.gpioa, 7, 7}};
    std::vector<std::vector<Edge>> foreseen, seen(3);
    for (size_t k = 0; k < 3; ++k) {
        foreseen.push_back(walk(cases[k].port, cases[k].pin, chip.now(), 100));
        cases[k].port.watch(cases[k].pin, [&, k](bool level) {
            seen[k].push_back({chip.now(), level});
        });
    }
    chip.advance(5 * vchip::kMs);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(foreseen[k], seen[k]) << "pin PA" << cases[k].pin;
        EXPECT_EQ(foreseen[k].size(), cases[k].edges) << "pin PA" << cases[k].pin;
    }
}

}  // namespace
