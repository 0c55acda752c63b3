// Runs the whole firmware, from reset, on the virtual chip with the least of a board around it:
// an index line, a stand-in accelerometer that answers each burst read with the next Z reading
// of a list, and a log of the register accesses that mark the loop's passes.
#ifndef ORVANEL_TESTS_FIRMWARE_RUN_H
#define ORVANEL_TESTS_FIRMWARE_RUN_H

#include <deque>
#include <string>
#include <vector>

#include "fixture.h"
#include "principal.h"
#include "system_stm32f10x.h"
#include "uart_wire.h"
#include "vchip/spi.h"

int orvanel_main();

// Register-level stand-in for the ADXL345: remembers register writes, answers burst reads of the
// data registers with X = Y = 0 and the next Z of its list (the last one again when it runs out),
// and has a sample ready from the start (INT_SOURCE's DATA_READY).
class StandInAccelerometer : public vchip::SpiDevice {
  public:
    explicit StandInAccelerometer(vchip::Gpio &port, int cs_pin) : port_(port), cs_(cs_pin) {
        port.watch(cs_pin, [this](bool high) {
            if (!high)
                position_ = -1;  // a transaction starts with its command byte
        });
    }
    int exchange(uint8_t mosi, const vchip::SpiFrameFormat &) override {
        if (port_.level(cs_))
            return -1;
        if (position_ < 0) {
            command_ = mosi;
            position_ = 0;
            if (command_ == 0xF2) {
                moy_at_burst.push_back(
                    static_cast<uint32_t>(moy));  // what the previous pass published
                z_ = z_readings.empty() ? 0 : z_readings.front();
                if (z_readings.size() > 1)
                    z_readings.pop_front();
            }
            return 0xFF;
        }
        const int address = (command_ & 0x3F) + position_++;
        if ((command_ & 0x80) == 0) {
            writes.push_back({address, mosi});
            return 0xFF;
        }
        if (address == 0x30)
            return 0x80;
        if (address == 0x36)
            return z_ & 0xFF;
        if (address == 0x37)
            return z_ >> 8;
        return 0;
    }

    std::deque<uint16_t> z_readings;
    std::vector<uint32_t> moy_at_burst;
    std::vector<std::pair<int, uint8_t>> writes;  // register, value

  private:
    vchip::Gpio &port_;
    int cs_;
    int position_ = -1;
    uint8_t command_ = 0;
    uint16_t z_ = 0;
};

// Every access to the bus, in order, with its time.
struct Access {
    vchip::Time time;
    uint32_t address;
    uint32_t value;
    bool write;
};

class AccessLog : public vchip::BusObserver {
  public:
    explicit AccessLog(vchip::Chip &chip) : chip_(chip) { chip.bus.set_observer(this); }
    void accessed(uint32_t address, unsigned, uint32_t value, bool write) override {
        list.push_back({chip_.now(), address, value, write});
    }
    std::vector<Access> list;

  private:
    vchip::Chip &chip_;
};

class FirmwareTest : public VirtualChipTest {
  protected:
    static constexpr vchip::Time kMs = vchip::kMs;

    FirmwareTest() {
        chip.spi1.attach_device(&accelerometer);
        chip.gpioa.set_voltage(2, 3.3 * 12.6 / 13.0);  // a 12.6 V battery through the divider
        chip.gpioa.drive(8, false);                    // the vane away from its index
    }

    // The index reads high from `t` on.
    void index_high_at(vchip::Time t) { index_.schedule_at(t); }

    // Runs the firmware from reset, as the reset handler does (clock set-up, then main), until
    // `until`; main never returns.
    void run_until(vchip::Time until) {
        ASSERT_FALSE(core.run(
            [] {
                SystemInit();
                orvanel_main();
            },
            until));
    }

    std::string text_sent() const { return uart_wire::text_of(usart1_sent.frames); }

    StandInAccelerometer accelerometer{chip.gpioa, 4};
    AccessLog log{chip};

  private:
    vchip::Event index_{chip.scheduler, [this] { chip.gpioa.drive(8, true); }};
};

#endif
