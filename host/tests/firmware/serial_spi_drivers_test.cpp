// The serial port, SPI and accelerometer drivers on the virtual chip, against a peer on the serial
// line and a slave on the SPI bus.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "Accelerometre.h"
#include "MySPI.h"
#include "MyUart.h"
#include "fixture.h"
#include "spi_slave.h"
#include "system_stm32f10x.h"
#include "uart_wire.h"

using vchip::kMs;
using vchip::kUs;
using vchip::Time;

namespace {
std::vector<int> delivered;
void record(signed char commande) {
    delivered.push_back(commande);
}

class SerialDriverTest : public VirtualChipTest {
  protected:
    void SetUp() override {
        SystemInit();
        My_USART_Config(USART1, 7500);
    }
    // A character from the peer, given time to arrive and be handled.
    void receive(uint8_t byte, bool good_stop = true) {
        peer.send(byte, chip.now(), good_stop);
        core.idle_for(2 * kMs);
    }
    uart_wire::Transmitter peer{chip.scheduler, chip.gpioa, 10, 9600};
};

TEST_F(SerialDriverTest, EveryByteReachesTheCallbackAsASignedValue) {
    USART_IT_Receive_Enable(USART1);
    Init_IT_Receive(record);
    const std::vector<std::pair<uint8_t, int>> cases = {
        {0x05, 5}, {0x7F, 127}, {0x80, -128}, {0xFF, -1}, {0x00, 0}};
    std::vector<int> expected;
    for (const auto &[byte, value] : cases) {
        peer.send(byte, chip.now());  // back to back
        expected.push_back(value);
    }
    core.idle_for(10 * kMs);
    EXPECT_EQ(delivered, expected);
}

TEST_F(SerialDriverTest, BytesBeforeTheCallbackAreConsumedAndLost) {
    receive(0x31);  // waits in the receiver, no interrupt yet
    EXPECT_EQ(core.interrupts_taken(), 0u);
    USART_IT_Receive_Enable(USART1);
    core.idle_for(1 * kMs);
    receive(0x32);
    EXPECT_EQ(core.interrupts_taken(), 2u) << "both read by the handler";
    Init_IT_Receive(record);
    receive(0x33);
    Init_IT_Receive(nullptr);
    receive(0x34);
    EXPECT_EQ(delivered, std::vector<int>{0x33});
}

TEST_F(SerialDriverTest, OverrunIsClearedByTheHandlerAndTheForegroundGoesOn) {
    Init_IT_Receive(record);
    receive(0x41);
    receive(0x42);  // lost: RXNE still set, ORE
    // With a request standing for ever, the handler would run again and again until the end.
    EXPECT_FALSE(core.run(
        [] {
            USART_IT_Receive_Enable(USART1);
            for (;;) {
                (void)static_cast<uint16_t>(USART1->BRR);
            }
        },
        chip.now() + 5 * kMs));
    EXPECT_EQ(core.interrupts_taken(), 1u);
    receive(0x43);
    EXPECT_EQ(delivered, (std::vector<int>{0x41, 0x43}));
}

// A corrupted character is read and dropped; the good one after it still gets through.
TEST_F(SerialDriverTest, CorruptedCharactersAreDroppedAndGoodOnesStillDelivered) {
    USART_IT_Receive_Enable(USART1);
    Init_IT_Receive(record);
    receive(0x51, false);  // framing error

    // Noise: a glitch on bit 0 that only the middle one of its three samples sees.
    const Time start = chip.now() + 100 * kUs;
    const Time bit = peer.bit_time();
    vchip::Event low(chip.scheduler, [this] { chip.gpioa.drive(10, false); });
    vchip::Event high(chip.scheduler, [this] { chip.gpioa.drive(10, true); });
    peer.send(0xFF, start);
    low.schedule_at(start + bit + bit * 15 / 32);
    high.schedule_at(start + bit + bit * 17 / 32);
    core.idle_for(2 * kMs);

    receive(0x52);
    EXPECT_EQ(core.interrupts_taken(), 3u) << "each character was received";
    EXPECT_EQ(delivered, std::vector<int>{0x52});
}

TEST_F(SerialDriverTest, StringsGoOutWholeAndReturnBeforeTheLineFallsQuiet) {
    uart_wire::PinRecorder tx(chip.scheduler, chip.gpioa, 9);
    const Time before = chip.now();
    USART_Send_String(USART1, "");
    EXPECT_EQ(chip.now(), before);
    EXPECT_TRUE(usart1_sent.frames.empty());

    const std::string greeting = "bonjour bateau\r\n";
    USART_Send_String(USART1, greeting.c_str());
    const Time returned = chip.now();
    core.idle_for(5 * kMs);
    const auto &log = usart1_sent.frames;
    EXPECT_EQ(uart_wire::text_of(log), greeting);
    ASSERT_FALSE(log.empty());
    const double character = 10.0 / 9600;
    EXPECT_NEAR(vchip::to_seconds(log.back().end() - returned), 2 * character, 5e-6);

    std::string on_pin;
    for (const auto &c : uart_wire::decode(tx.edges(), tx.initial(), log[0].bit_time, chip.now())) {
        EXPECT_TRUE(c.stop_ok);
        on_pin += static_cast<char>(c.byte);
    }
    EXPECT_EQ(on_pin, greeting);
}

using SpiDriverTest = VirtualChipTest;

TEST_F(SpiDriverTest, TransfersBeforeInitDoNothing) {
    MySPI_Send(0x55);
    chip.advance(1 * kMs);
    EXPECT_TRUE(spi1_frames.frames.empty());
    EXPECT_TRUE(spi2_frames.frames.empty());
}

// An accelerometer's register file behind the test slave: burst reads step the address.
class AccelerometerDriverTest : public VirtualChipTest {
  protected:
    AccelerometerDriverTest() { chip.spi1.attach_device(&slave); }
    void SetUp() override { SystemInit(); }

    std::array<uint8_t, 64> registers{};
    RecordingSlave slave{chip.scheduler, chip.gpioa, 4, [this](const SpiTransaction &t) {
                             const uint8_t command = t.mosi[0];
                             if (t.mosi.size() == 1 || !(command & 0x80))
                                 return 0xEE;
                             const size_t step = (command & 0x40) ? t.mosi.size() - 2 : 0;
                             return int{registers[((command & 0x3F) + step) & 0x3F]};
                         }};
};

TEST_F(AccelerometerDriverTest, SetUpWritesTwoRegistersThenWaitsForTheFirstSample) {
    registers[0x30] = 0x80;  // INT_SOURCE: DATA_READY
    initAccelo();
    ASSERT_EQ(slave.transactions().size(), 3u);
    EXPECT_EQ(slave.transactions()[0].mosi, (std::vector<uint8_t>{0x31, 0x0D}));
    EXPECT_EQ(slave.transactions()[1].mosi, (std::vector<uint8_t>{0x2D, 0x08}));
    EXPECT_EQ(slave.transactions()[2].mosi, (std::vector<uint8_t>{0xB0, 0x00}));
    EXPECT_TRUE(chip.gpioa.level(4)) << "deselected at the end";
    for (const auto &t : slave.transactions()) {
        for (const auto &f : t.formats) {
            EXPECT_TRUE(f.cpol && f.cpha && !f.lsb_first && !f.sixteen_bit);
            EXPECT_EQ(f.sck_hz, 281250u);
        }
    }
    EXPECT_EQ(SysTick->CTRL, 0u) << "SysTick is left stopped";
}

// The wait ends at the first poll after DATA_READY, or gives up after 25 ms without it.
TEST_F(AccelerometerDriverTest, FirstSampleWaitIsBoundedInTime) {
    struct Case {
        Time ready_after;  // from the start of initAccelo; kNever for a device that never is
        Time at_least, below;
    };
    const Case cases[] = {{11 * kMs, 11 * kMs, 11 * kMs + kMs / 5},
                          {vchip::kNever, 25 * kMs, 26 * kMs}};
    for (const Case &c : cases) {
        registers[0x30] = 0;
        const Time start = chip.now();
        vchip::Event ready(chip.scheduler, [this] { registers[0x30] = 0x80; });
        if (c.ready_after != vchip::kNever)
            ready.schedule_at(start + c.ready_after);
        initAccelo();
        EXPECT_GE(chip.now() - start, c.at_least);
        EXPECT_LT(chip.now() - start, c.below);
    }
}

TEST_F(AccelerometerDriverTest, BurstReadsSixBytesInsideOneSelection) {
    registers[0x30] = 0x80;  // a sample ready at once: one poll of INT_SOURCE
    initAccelo();
    const uint8_t data[6] = {0x00, 0x20, 0x00, 0xE0, 0x34, 0x12};  // +1 g, -1 g, 0x1234
    std::copy(std::begin(data), std::end(data), registers.begin() + 0x32);
    const uint16_t *axes = RecupAccelo();
    EXPECT_EQ(axes[0], 0x2000);
    EXPECT_EQ(axes[1], 0xE000);
    EXPECT_EQ(axes[2], 0x1234) << "low byte first; the command frame's reply is dropped";

    ASSERT_EQ(slave.transactions().size(), 4u);
    const SpiTransaction &burst = slave.transactions()[3];
    EXPECT_EQ(burst.mosi, (std::vector<uint8_t>{0xF2, 0, 0, 0, 0, 0, 0}));
    const auto &frames = spi1_frames.frames;
    ASSERT_EQ(frames.size(), 6u + 7u);
    const Time frame = vchip::cycles_to_time(8 * 256, 72000000);
    EXPECT_LT(burst.selected, frames[6].start);
    EXPECT_LE(frames.back().start + frame, burst.deselected);

    registers[0x36] = 0x78;
    registers[0x37] = 0x56;
    EXPECT_EQ(RecupAccelo(), axes);
    EXPECT_EQ(axes[2], 0x5678) << "the next call overwrites the same storage";
}

TEST_F(SpiDriverTest, AbsentAccelerometerReadsAsTheMisoPull) {
    SystemInit();
    chip.gpioa.set_board_pull(6, true);
    initAccelo();
    const uint16_t *axes = RecupAccelo();
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_EQ(axes[axis], 0xFFFF) << axis;
}

}  // namespace
