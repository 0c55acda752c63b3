// The accelerometer on SPI1, spoken to through the firmware's SPI driver.
#include <cmath>
#include <vector>

#include "MySPI.h"
#include "board/adxl345.h"
#include "board_fixture.h"
#include "system_stm32f10x.h"

using board::Adxl345;
using vchip::kMs;

namespace {

// Checks the modelled accelerometer's registers, sample timing, number formats, wire levels and
// noise by exchanging bytes with it. Tests that use the bus call start() first, which builds a
// board from a scenario and then brings up the clock and SPI1. write() and read() each frame one
// transfer with NSS, measure() sets the data format and begins sampling, and z() fetches the
// latest Z word. Simulated time moves on through idle_for and idle_until, so what z() returns
// depends on the wait since Measure.
class Adxl345Test : public BoardTest {
  protected:
    void start(const board::Scenario &s, uint64_t seed = 1) {
        build(s, seed);
        SystemInit();
        MySPI_Init(SPI1);
    }
    void start() { start(board::Scenario{}); }
    void write(uint8_t reg, uint8_t value) {
        MySPI_Clear_NSS();
        MySPI_Send(static_cast<char>(reg));
        MySPI_Send(static_cast<char>(value));
        MySPI_Set_NSS();
    }
    // The caller puts the flags in the command: bit 7 for a read, and bit 6 as well when n is
    // above 1, so that the address steps on. 0xF2 is thus a burst from 0x32, the first data
    // register.
    std::vector<uint8_t> read(uint8_t command, int n) {
        std::vector<uint8_t> bytes;
        MySPI_Clear_NSS();
        MySPI_Send(static_cast<char>(command));
        for (int k = 0; k < n; ++k)
            bytes.push_back(static_cast<uint8_t>(MySPI_Read()));
        MySPI_Set_NSS();
        return bytes;
    }
    // The firmware's set-up: full resolution, left-justified, +/-4 g, then Measure.
    void measure() {
        // The format goes in before Measure, so the first sample is already encoded with it.
        write(0x31, 0x0D);
        write(0x2D, 0x08);
    }
    int16_t z() {
        const std::vector<uint8_t> b = read(0xF2, 6);
        // The low byte comes first: 0x00, 0x20 gives 0x2000 = 8192, and 0x00, 0xE0 wraps through
        // the cast to -8192.
        return static_cast<int16_t>(b[4] | b[5] << 8);
    }
};

TEST_F(Adxl345Test, RegisterMapFramingAndStandby) {
    start();
    EXPECT_EQ(read(0x80, 1), std::vector<uint8_t>{0xE5}) << "DEVID";
    EXPECT_EQ(read(0xC0 | 0x2C, 2), (std::vector<uint8_t>{0x0A, 0x00})) << "BW_RATE, POWER_CTL";
    EXPECT_EQ(read(0xF2, 6), std::vector<uint8_t>(6, 0)) << "standby: no data yet";
    write(0x00, 0x12);  // read-only
    write(0x1E, 0x7F);  // OFSX
    EXPECT_EQ(read(0xC0, 1), std::vector<uint8_t>{0xE5});
    EXPECT_EQ(read(0x80 | 0x1E, 1), std::vector<uint8_t>{0x7F});

    measure();
    core().idle_for(5 * kMs);
    EXPECT_EQ(z(), 0) << "the first sample comes 1.1 ms and one output period after Measure";
    core().idle_for(7 * kMs);
    EXPECT_EQ(read(0xF2, 6), (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x20})) << "1 g on Z";
}

TEST_F(Adxl345Test, ZFollowsTheHeelAtTheOutputDataRate) {
    board::Scenario s;
    // Two points at the same time make a jump, here to 60 degrees at 0.1 s and to 180 at 0.2 s.
    s.heel_deg = board::Curve({{0, 0}, {0.1, 0}, {0.1, 60}, {0.2, 60}, {0.2, 180}});
    start(s);
    measure();
    core().idle_for(50 * kMs);
    EXPECT_EQ(z(), 8192);
    idle_until(150 * kMs);
    EXPECT_EQ(z(), 4096) << "cos 60 = 0.5 g";
    EXPECT_EQ(board().accelerometer()->z_word_now(), 4096);
    idle_until(300 * kMs);
    EXPECT_EQ(z(), -8192) << "upside down";
}

// The datasheet's turn-on time: about 1.1 ms + 1/ODR from Measure to the first sample, with
// DATA_READY and the data registers at 0 until then.
TEST_F(Adxl345Test, FirstSampleComesAfterTheTurnOnTimeAndOneOutputPeriod) {
    struct Case {
        uint8_t bw_rate;
        vchip::Time first;
    };
    const vchip::Time us = vchip::kUs;
    // 1.1 ms plus one period: 10 ms at 100 Hz, 1.25 ms at 800 Hz and 80 ms at 12.5 Hz.
    const Case cases[] = {{0x0A, 11100 * us}, {0x0D, 2350 * us}, {0x07, 81100 * us}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int{c.bw_rate});
        start();
        // 0x0A is the reset value, so that case runs on the default without a write.
        if (c.bw_rate != 0x0A)
            write(0x2C, c.bw_rate);
        EXPECT_EQ(read(0x80 | 0x2C, 1), std::vector<uint8_t>{c.bw_rate});
        write(0x31, 0x0D);
        const vchip::Time before = chip().now();
        write(0x2D, 0x08);
        const vchip::Time after = chip().now();
        // Measure went in between: ask just before the earliest the sample can be ready, then
        // at the latest.
        idle_until(before + c.first - 200 * us);
        // This read and the z() after it must both end within the 200 us margin, before the sample
        // lands.
        EXPECT_EQ(read(0xB0, 1), std::vector<uint8_t>{0x02}) << "INT_SOURCE: no DATA_READY yet";
        EXPECT_EQ(z(), 0);
        idle_until(after + c.first);
        // INT_SOURCE is read ahead of z(), since reading the data registers would clear
        // DATA_READY.
        EXPECT_EQ(read(0xB0, 1), std::vector<uint8_t>{0x82}) << "DATA_READY";
        EXPECT_EQ(z(), 8192);
    }
}

// DATA_READY rises with each new sample and falls when the data registers are read.
TEST_F(Adxl345Test, DataReadyRisesEachOutputPeriodAndFallsWithTheDataRead) {
    start();
    measure();
    core().idle_for(12 * kMs);
    const auto int_source = [this] { return read(0xB0, 1).at(0); };
    EXPECT_EQ(int_source(), 0x82);
    EXPECT_EQ(int_source(), 0x82) << "reading INT_SOURCE leaves it";
    read(0xF2, 6);
    EXPECT_EQ(int_source(), 0x02);
    // Samples fall at about 11.1 and 21.1 ms after Measure: this wait ends near 17 ms, the next
    // near 22 ms.
    core().idle_for(5 * kMs);
    EXPECT_EQ(int_source(), 0x02) << "half an output period on: the same sample";
    core().idle_for(5 * kMs);
    EXPECT_EQ(int_source(), 0x82);
    read(0x80 | 0x34, 1);  // DATAY0 alone
    EXPECT_EQ(int_source(), 0x02);

    write(0x2D, 0x00);  // standby: no new sample, the last one kept
    core().idle_for(50 * kMs);
    EXPECT_EQ(int_source(), 0x02);
    EXPECT_EQ(z(), 8192);
}

TEST_F(Adxl345Test, DataFormatEncodings) {
    struct Case {
        double g;
        uint8_t format;
        int16_t word;
    };
    // In full resolution 1 g is 256 counts, and left-justified at +/-4 g those shift up by 5 bits
    // to 8192. 5 g would be 1280 counts, is held at 1023 and becomes 1023 * 32 = 32736. In 10-bit
    // mode the scale halves with each wider range, from 256 counts per g at +/-2 g to 32 at +/-16
    // g.
    const Case cases[] = {
        {1.0, 0x0D, 8192},  {-1.0, 0x0D, -8192}, {0.0, 0x0D, 0},
        {1.0, 0x09, 256},   {1.0, 0x08, 256},    {1.0, 0x0B, 256},      // full res, right
        {1.0, 0x01, 128},   {1.0, 0x05, 8192},   {1.0, 0x00, 256},      // 10-bit
        {1.0, 0x03, 32},    {5.0, 0x0D, 32736},  {-5.0, 0x0D, -32768},  // clamped
        {20.0, 0x0B, 4095}, {3.0, 0x00, 511},    {-3.0, 0x04, -32768},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Adxl345::encode(c.g, 0.0, c.format), c.word)
            << c.g << " g, DATA_FORMAT 0x" << std::hex << int{c.format};
    }
}

TEST_F(Adxl345Test, MisoCarriesTheReplyBitByBitInMode3) {
    start();
    std::vector<int> bits;
    chip().gpioa.watch(6, [](bool) {});  // a recorder on MISO, as a waveform writer has
    // Mode 3 samples on the rising clock edge, so MISO is noted there, and only while NSS is low.
    // The 16 bits are 8 under the command, then 8 of reply.
    chip().gpioa.watch(5, [&](bool rising) {
        if (rising && !chip().gpioa.level(4))
            bits.push_back(chip().gpioa.level(6));
    });
    read(0x80, 1);
    const std::vector<int> devid = {1, 1, 1, 0, 0, 1, 0, 1};  // 0xE5, MSB first
    ASSERT_EQ(bits.size(), 16u);
    EXPECT_EQ(std::vector<int>(bits.begin() + 8, bits.end()), devid);
}

TEST_F(Adxl345Test, UnansweredInAnotherModeAndAllOnesWhenAbsent) {
    start();
    // SPE is cleared along with CPOL and CPHA, so the clock mode changes while the peripheral is
    // off.
    SPI1->CR1 &= static_cast<uint16_t>(~0x0043);  // off, then mode 0
    SPI1->CR1 |= 0x0040;
    EXPECT_EQ(read(0x80, 1), std::vector<uint8_t>{0x00}) << "MISO left floating";

    board::Scenario absent;
    absent.accelerometer_present = false;
    start(absent);
    EXPECT_EQ(board().accelerometer(), nullptr);
    EXPECT_EQ(read(0x80, 1), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(read(0xF2, 6), std::vector<uint8_t>(6, 0xFF));
}

TEST_F(Adxl345Test, NoiseIsSeededAndOfTheAskedSize) {
    const auto run = [this](uint64_t seed) {
        board::Scenario s;
        s.accel_noise_counts = 4.0;
        start(s, seed);
        measure();
        core().idle_for(2 * kMs);  // each read below comes after a sample of its own
        std::vector<int> z_counts;
        for (int k = 0; k < 200; ++k) {
            core().idle_for(10 * kMs);
            // Dividing by 32 undoes the left justification, giving counts in which 1 g is 256.
            z_counts.push_back(z() / 32);
        }
        return z_counts;
    };
    const std::vector<int> first = run(7), again = run(7), other = run(8);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    double sum = 0, sq = 0;
    for (int v : first) {
        sum += v - 256;
        sq += (v - 256.0) * (v - 256.0);
    }
    const double mean = sum / 200, sd = std::sqrt(sq / 200 - mean * mean);
    // Over 200 samples the mean strays by about 4 / sqrt(200) = 0.28 and the deviation by about
    // 0.2, so both tolerances are around five times the expected scatter.
    EXPECT_NEAR(mean, 0.0, 1.5);
    EXPECT_NEAR(sd, 4.0, 1.0);
}

}  // namespace
