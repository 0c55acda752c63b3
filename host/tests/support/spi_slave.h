// A test slave on an SPI bus: it answers only while its chip-select pin is low and only in mode 3,
// MSB first, 8-bit frames, as the accelerometer does, and keeps each transaction it took part in.
#ifndef ORVANEL_TESTS_SPI_SLAVE_H
#define ORVANEL_TESTS_SPI_SLAVE_H

#include <functional>
#include <vector>

#include "vchip/gpio.h"
#include "vchip/scheduler.h"
#include "vchip/spi.h"

struct SpiTransaction {
    vchip::Time selected = 0;
    vchip::Time deselected = vchip::kNever;
    std::vector<uint8_t> mosi;
    std::vector<vchip::SpiFrameFormat> formats;
};

class RecordingSlave : public vchip::SpiDevice {
  public:
    // `reply` gives the byte to shift out during the frame just added to the transaction; -1
    // leaves MISO undriven.
    using Reply = std::function<int(const SpiTransaction &)>;

    RecordingSlave(const vchip::Scheduler &scheduler, vchip::Gpio &port, int cs_pin, Reply reply)
        : reply_(std::move(reply)) {
        port.watch(cs_pin, [this, &scheduler](bool level) {
            if (!level) {
                transactions_.push_back({scheduler.now(), vchip::kNever, {}, {}});
            } else if (!transactions_.empty()) {
                transactions_.back().deselected = scheduler.now();
            }
            selected_ = !level;
        });
    }

    int exchange(uint8_t mosi, const vchip::SpiFrameFormat &format) override {
        ++frames_seen_;
        if (!selected_)
            return -1;
        SpiTransaction &t = transactions_.back();
        t.mosi.push_back(mosi);
        t.formats.push_back(format);
        const bool speaks = format.cpol && format.cpha && !format.lsb_first &&
                            !format.sixteen_bit && format.sck_hz <= 5000000;
        return speaks ? reply_(t) : -1;
    }

    const std::vector<SpiTransaction> &transactions() const { return transactions_; }
    int frames_seen() const { return frames_seen_; }

  private:
    Reply reply_;
    bool selected_ = false;
    int frames_seen_ = 0;
    std::vector<SpiTransaction> transactions_;
};

#endif
