#include "board/adxl345.h"

#include <algorithm>
#include <cmath>

namespace board {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr uint8_t kFullRes = 0x08, kJustify = 0x04;

uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}

bool read_only(uint8_t a) {
    return a <= 0x1C || a == 0x2B || a == 0x30 || (a >= 0x32 && a <= 0x37) || a == 0x39;
}
}  // namespace

Adxl345::Adxl345(vchip::Chip &chip, const Curve &heel_deg, double noise_counts, uint64_t seed)
    : chip_(chip), heel_(heel_deg), noise_counts_(noise_counts), random_(seed) {
    regs_[kDevid] = 0xE5;
    regs_[kBwRate] = 0x0A;     // 100 Hz
    regs_[kIntSource] = 0x02;  // INT_SOURCE at reset: Watermark
    chip_.gpioa.watch(kCsPin, [this](bool level) { select(!level); });
    chip_.spi1.attach_device(this);
    selected_ = !chip_.gpioa.level(kCsPin);
}

// FULL_RES keeps 256 LSB/g at every range, with 10 to 13 bits; otherwise 10 bits span the range.
// Left-justified puts the MSB at bit 15; right-justified sign-extends.
int16_t Adxl345::encode(double g, double noise, uint8_t data_format) {
    const int range = data_format & 0x3;  // +/-2, 4, 8, 16 g
    const bool full = (data_format & kFullRes) != 0;
    const int bits = full ? 10 + range : 10;
    const double per_g = full ? 256.0 : 512.0 / static_cast<double>(2 << range);
    const long top = (1L << (bits - 1)) - 1;
    const long count = std::clamp(std::lround(g * per_g + noise), -top - 1, top);
    if (data_format & kJustify)
        return static_cast<int16_t>(count * (1L << (16 - bits)));
    return static_cast<int16_t>(count);
}

vchip::Time Adxl345::sample_period() const {
    // 3200 Hz at rate code 0xF, halving with each step down.
    const unsigned code = regs_[kBwRate] & 0xF;
    return (vchip::kS << (15 - code)) / 3200;
}

void Adxl345::catch_up(vchip::Time t) {
    for (; next_sample_ <= t; next_sample_ += sample_period()) {
        std::array<double, 3> g;
        if (source_) {
            g = source_(next_sample_);
        } else {
            const double heel = heel_.at(next_sample_) * kPi / 180.0;
            g = {std::sin(heel), 0.0, std::cos(heel)};
        }
        for (int axis = 0; axis < 3; ++axis) {
            const double noise = noise_counts_ > 0 ? noise_counts_ * gauss_(random_) : 0.0;
            latest_.words[axis] = encode(g[axis], noise, regs_[kDataFormat]);
        }
        ++samples_;
        first_sample_due_ = false;
    }
}

int16_t Adxl345::z_word_now() {
    catch_up(chip_.now());  // in standby no sample is due: the last one stays
    return latest_.words[2];
}

void Adxl345::select(bool selected) {
    if (selected == selected_)
        return;
    selected_ = selected;
    position_ = -1;
    miso_byte_ = -1;
    if (selected) {
        // MISO is driven bit by bit for whoever records it; without a listener the bytes alone
        // go back through exchange(), and the SPI need not step through its clock edges.
        if (!following_sck_ && chip_.gpioa.watched(kMisoPin)) {
            chip_.gpioa.watch(kSckPin, [this](bool level) { sck_edge(level); });
            following_sck_ = true;
        }
        catch_up(chip_.now());
        held_ = latest_;  // a multi-byte read sees one sample whole
        held_sample_ = samples_;
    } else {
        chip_.gpioa.release(kMisoPin);
    }
}

int Adxl345::exchange(uint8_t mosi, const vchip::SpiFrameFormat &format) {
    miso_byte_ = -1;
    if (!selected_ || !format.cpol || !format.cpha || format.sck_hz > 5000000) {
        chip_.gpioa.release(kMisoPin);
        return -1;
    }
    // The device shifts MSB first whatever the master does: an LSB-first master sees every
    // byte mirrored, both ways.
    const uint8_t in = format.lsb_first ? reversed(mosi) : mosi;
    const uint8_t out = answer(in);
    miso_byte_ = out;
    miso_bit_ = 0;
    return format.lsb_first ? reversed(out) : out;
}

uint8_t Adxl345::answer(uint8_t mosi) {
    if (position_ < 0) {
        command_ = mosi;
        address_ = mosi & 0x3F;
        position_ = 0;
        return 0x00;  // nothing to say while the command comes in
    }
    const uint8_t address = address_;
    if (command_ & 0x40)
        address_ = static_cast<uint8_t>((address_ + 1) & 0x3F);
    ++position_;
    if (command_ & 0x80) {
        if (address >= kDatax0 && address < kDatax0 + 6) {
            read_sample_ = held_sample_;  // DATA_READY clears with the read of the data
            const uint16_t word = static_cast<uint16_t>(held_.words[(address - kDatax0) / 2]);
            return static_cast<uint8_t>((address - kDatax0) % 2 == 0 ? word : word >> 8);
        }
        if (address == kIntSource) {
            catch_up(chip_.now());
            return static_cast<uint8_t>(regs_[address] |
                                        (samples_ > read_sample_ ? kDataReady : 0));
        }
        return regs_[address];
    }
    write_register(address, mosi);
    return 0x00;
}

void Adxl345::write_register(uint8_t address, uint8_t value) {
    if (read_only(address))
        return;
    const vchip::Time now = chip_.now();
    catch_up(now);
    const bool was_measuring = measuring();
    const uint8_t old = regs_[address];
    regs_[address] = value;
    if (address == kPowerCtl && was_measuring != measuring()) {
        // From standby the first sample is ready the turn-on time and one output period after
        // Measure; in standby none come. The data registers keep the last sample (0 from
        // power-up) until then.
        first_sample_due_ = measuring();
        measure_at_ = now;
        next_sample_ = measuring() ? now + kTurnOn + sample_period() : vchip::kNever;
    } else if (address == kBwRate && measuring() && ((old ^ value) & 0xF) != 0) {
        // The new rate's clock starts here, once the device is on.
        const vchip::Time from = first_sample_due_ ? std::max(now, measure_at_ + kTurnOn) : now;
        next_sample_ = from + sample_period();
    }
}

// Mode 3: MISO changes on SCK's falling edge, MSB first, and is sampled on the rising one.
void Adxl345::sck_edge(bool level) {
    if (level || !selected_)
        return;
    if (miso_byte_ < 0 || miso_bit_ >= 8)
        return;
    chip_.gpioa.drive(kMisoPin, (miso_byte_ >> (7 - miso_bit_)) & 1);
    ++miso_bit_;
}

}  // namespace board
