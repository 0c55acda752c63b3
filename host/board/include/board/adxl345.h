// The ADXL345 accelerometer on SPI1, chip select PA4: its register map, the command framing
// (bit 7 read, bit 6 multi-byte, bits 5:0 address), standby until Measure, the turn-on time before
// the first sample, new samples at the output data rate of BW_RATE with DATA_READY in INT_SOURCE,
// and DATA_FORMAT's resolution, justification and range. It answers in SPI mode 3 only. Its Z
// axis runs along the mast: it reads cos(heel) g on Z and sin(heel) g on X.
#ifndef BOARD_ADXL345_H
#define BOARD_ADXL345_H

#include <array>
#include <cstdint>
#include <functional>
#include <random>

#include "board/scenario.h"
#include "vchip/chip.h"

namespace board {

class Adxl345 : public vchip::SpiDevice {
  public:
    static constexpr int kCsPin = 4, kSckPin = 5, kMisoPin = 6;  // on port A
    enum Reg : uint8_t {
        kDevid = 0x00,
        kBwRate = 0x2C,
        kPowerCtl = 0x2D,
        kIntSource = 0x30,
        kDataFormat = 0x31,
        kDatax0 = 0x32,
    };
    static constexpr uint8_t kMeasure = 0x08;
    static constexpr uint8_t kDataReady = 0x80;  // INT_SOURCE
    // ADXL345 datasheet, turn-on and wake-up time: about 1.1 ms + 1/ODR (11.1 ms at 100 Hz).
    static constexpr vchip::Time kTurnOn = 1100 * vchip::kUs;

    // `noise_counts`: standard deviation of the Gaussian noise on each axis, in output counts.
    Adxl345(vchip::Chip &chip, const Curve &heel_deg, double noise_counts, uint64_t seed);
    Adxl345(const Adxl345 &) = delete;
    Adxl345 &operator=(const Adxl345 &) = delete;

    int exchange(uint8_t mosi, const vchip::SpiFrameFormat &format) override;

    // The Z data word a read would return now.
    int16_t z_word_now();
    // From now on each sample takes its axes, in g, from `source` at the sample's instant, in
    // place of the heel curve: the world's gravity and motion in the hull's frame.
    using Source = std::function<std::array<double, 3>(vchip::Time)>;
    void follow(Source source) { source_ = std::move(source); }
    // One axis in g as DATA_FORMAT encodes it.
    static int16_t encode(double g, double noise, uint8_t data_format);

  private:
    struct Sample {
        std::array<int16_t, 3> words{};
    };
    void select(bool selected);
    void sck_edge(bool level);
    uint8_t answer(uint8_t mosi);
    void write_register(uint8_t address, uint8_t value);
    void catch_up(vchip::Time t);
    vchip::Time sample_period() const;
    bool measuring() const { return (regs_[kPowerCtl] & kMeasure) != 0; }

    vchip::Chip &chip_;
    const Curve &heel_;
    Source source_;
    double noise_counts_;
    std::mt19937_64 random_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
    std::array<uint8_t, 64> regs_{};

    // Samples come at the output data rate from Measure on; each one is drawn in turn, whoever
    // asks, so that a run does not depend on when it is looked at.
    vchip::Time next_sample_ = vchip::kNever;
    bool first_sample_due_ = false;  // turning on: no sample since Measure
    vchip::Time measure_at_ = 0;
    Sample latest_;
    uint64_t samples_ = 0;  // drawn since reset
    Sample held_;           // the data registers frozen for the transaction in progress
    uint64_t held_sample_ = 0;
    uint64_t read_sample_ = 0;  // the last sample whose data registers were read

    bool selected_ = false;
    bool following_sck_ = false;  // listening to SCK, to drive MISO bit by bit
    int position_ = -1;           // -1: the command byte is next
    uint8_t command_ = 0;
    uint8_t address_ = 0;
    int miso_byte_ = -1;
    int miso_bit_ = 0;
};

}  // namespace board

#endif
