// Steering bytes through the whole firmware: dropped until the callback is installed, obeyed
// from the first byte after it, on PB5 (direction) and PB0 (speed).
#include "firmware_run.h"
#include "pwm_probe.h"
#include "uart_wire.h"

namespace {
struct SteeringCase {
    const char *name;
    std::vector<std::pair<double, uint8_t>> bytes;  // (ms, byte), sent by the remote peer
    bool direction_high;
    double duty;  // share of the 40 us period; 0 or 1 for a constant level
};

void PrintTo(const SteeringCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr double kDuringGreetingMs = 8.0;  // the greeting goes out from about 2 ms to 19 ms
constexpr double kAfterStartUpMs = 30.0;
}  // namespace

class SteeringTest : public FirmwareTest, public ::testing::WithParamInterface<SteeringCase> {};

TEST_P(SteeringTest, DirectionAndSpeedFollowTheBytesObeyed) {
    const SteeringCase &c = GetParam();
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    for (const auto &[ms, byte] : c.bytes) {
        peer.send(byte, static_cast<vchip::Time>(ms * 1e9));
    }
    index_high_at(1 * kMs);
    run_until(40 * kMs);

    // The byte meant to land during the greeting did.
    const auto &sent = usart1_sent.frames;
    ASSERT_GE(sent.size(), 16u);
    EXPECT_LT(sent.front().start, static_cast<vchip::Time>(kDuringGreetingMs * 1e9));
    EXPECT_GT(sent[15].end(), static_cast<vchip::Time>((kDuringGreetingMs + 1.1) * 1e9));

    EXPECT_EQ(chip.gpiob.level(5), c.direction_high);
    const PwmMeasure speed = measure_pwm(chip, chip.gpiob, 0);
    if (c.duty == 0.0 || c.duty == 1.0) {
        EXPECT_TRUE(speed.constant);
        EXPECT_EQ(speed.level, c.duty == 1.0);
    } else {
        EXPECT_NEAR(vchip::to_seconds(speed.period), 40e-6, 1e-9);
        EXPECT_NEAR(vchip::to_seconds(speed.high), c.duty * 40e-6, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, SteeringTest,
    ::testing::Values(
        SteeringCase{"ByteDuringGreetingIsDropped", {{kDuringGreetingMs, 0x32}}, false, 0.0},
        SteeringCase{"FirstByteAfterCallbackSteers",
                     {{kDuringGreetingMs, 0x64}, {kAfterStartUpMs, 0x32}},
                     true,
                     0.5},
        SteeringCase{"ZeroStopsWithDirectionHigh", {{kAfterStartUpMs, 0x00}}, true, 0.0},
        SteeringCase{"ReverseKeepsTheDuty",
                     {{kAfterStartUpMs, 0x32}, {kAfterStartUpMs + 2, 0xCE}},
                     false,
                     0.5},
        SteeringCase{"SmallestAstern", {{kAfterStartUpMs, 0xFF}}, false, 1 / 160.0},
        SteeringCase{"FullAsternBeyondTheScaleHoldsHigh", {{kAfterStartUpMs, 0x80}}, false, 1.0},
        SteeringCase{"FullAheadBeyondTheScaleHoldsHigh", {{kAfterStartUpMs, 0x7F}}, true, 1.0}),
    [](const auto &info) { return std::string(info.param.name); });
