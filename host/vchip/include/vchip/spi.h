// An SPI as bus master: each frame written to DR is shifted out on MOSI while SCK runs at the
// bus clock over 2^(BR+1), and the frame shifted in from the selected device (or from the MISO
// pin's level) lands in DR at the frame's end, with the status flags of the real part.
// The frame reaches the pins only as the port lets it: SCK and MOSI leave the chip through
// alternate-function outputs alone, and MISO comes in only through a digital input (floating or
// pulled); any other configuration cuts the signal, and the frame that starts so is a finding.
// As master with SSOE set and software slave management off, NSS is an output driven low while
// the SPI is enabled (through an alternate-function output, like SCK and MOSI).
// Slave mode, the bidirectional and receive-only modes, the CRC phase (CRCNEXT), I2S and the
// interrupt and DMA requests are not modelled: their bits are kept but do nothing, and a frame
// asked of slave mode or an enable in the bidirectional or receive-only mode is a finding.
#ifndef VCHIP_SPI_H
#define VCHIP_SPI_H

#include <functional>
#include <string>
#include <vector>

#include "vchip/findings.h"
#include "vchip/gpio.h"
#include "vchip/rcc.h"

namespace vchip {

// How the master clocks the frame; a device may refuse a format it does not speak.
struct SpiFrameFormat {
    bool cpol;  // clock level between frames
    bool cpha;  // data sampled on the second edge of each period
    bool lsb_first;
    bool sixteen_bit;  // DFF
    uint32_t sck_hz;
};

// A slave on the bus. It watches its own chip-select pin; the master calls it as each frame
// starts, with the frame it shifts out.
class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    // The byte the device shifts back during this frame, or -1 when it does not drive MISO
    // (deselected, or a format it does not speak).
    virtual int exchange(uint8_t mosi, const SpiFrameFormat &format) = 0;
    // A 16-bit frame reaches a byte-wide shift register as two bytes in wire order.
    virtual int exchange16(uint16_t mosi, const SpiFrameFormat &format);
};

// One frame as it went over the bus.
struct SpiFrame {
    Time start;
    uint16_t mosi;
    uint16_t miso;
    SpiFrameFormat format;
};

class Spi : public Peripheral, public PinDriver {
  public:
    static constexpr int kSckLine = 0, kMosiLine = 1, kNssLine = 2;
    enum Sr : uint16_t {
        kRxne = 1u << 0,
        kTxe = 1u << 1,
        kCrcErr = 1u << 4,
        kModf = 1u << 5,
        kOvr = 1u << 6,
        kBsy = 1u << 7,
    };
    enum Cr1 : uint16_t {
        kCpha = 1u << 0,
        kCpol = 1u << 1,
        kMstr = 1u << 2,
        kBrShift = 3,
        kBr = 0x7u << kBrShift,  // BR[2:0]: SCK at the bus clock over 2^(BR+1)
        kSpe = 1u << 6,
        kLsbFirst = 1u << 7,
        kSsi = 1u << 8,
        kSsm = 1u << 9,
        kRxOnly = 1u << 10,
        kDff = 1u << 11,
        kCrcNext = 1u << 12,
        kCrcEn = 1u << 13,
        kBidiOe = 1u << 14,
        kBidiMode = 1u << 15,
    };
    static constexpr uint16_t kByteFrame = 0xFF;  // DR as an 8-bit frame (DFF 0)
    enum Cr2 : uint16_t {
        kRxDmaEn = 1u << 0,
        kTxDmaEn = 1u << 1,
        kSsoe = 1u << 2,
        kErrie = 1u << 5,
        kRxneie = 1u << 6,
        kTxeie = 1u << 7,
    };
    enum I2scfgr : uint16_t {
        kChlen = 1u << 0,
        kDatlen = 0x3u << 1,  // DATLEN[1:0]
        kCkpol = 1u << 3,
        kI2sstd = 0x3u << 4,  // I2SSTD[1:0]
        kPcmsync = 1u << 7,
        kI2scfg = 0x3u << 8,  // I2SCFG[1:0]
        kI2se = 1u << 10,
        kI2smod = 1u << 11,
    };
    enum I2spr : uint16_t {
        kI2sdiv = 0xFFu << 0,  // I2SDIV[7:0]
        kOdd = 1u << 8,
        kMckoe = 1u << 9,
    };

    // `on_apb2`: clocked by PCLK2 (SPI1) rather than PCLK1 (SPI2). `nss_pin` is the NSS input,
    // which causes a mode fault when pulled low under hardware slave management, or the NSS
    // output with SSOE.
    Spi(const char *name, Scheduler &scheduler, Rcc &rcc, Findings &findings, bool on_apb2,
        Gpio &port, int nss_pin, int sck_pin, int miso_pin, int mosi_pin);

    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override {
        return half_word_every_four(offset, 0x20);
    }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;

    // Line 0: SCK; line 1: MOSI; line 2: NSS.
    bool drives(int line) const override;
    bool level(int line) const override;
    Time next_change_after(int line, Time t) const override;

    void attach_device(SpiDevice *device) { devices_.push_back(device); }
    // Called with each frame as it completes; nothing is kept here.
    using FrameListener = std::function<void(const SpiFrame &)>;
    void on_frame(FrameListener listener) { frame_listeners_.push_back(std::move(listener)); }

  private:
    struct Shift {
        Time start = 0;
        uint32_t pclk = 0;
        uint32_t half_cycles = 0;  // bus clock cycles in half an SCK period
        unsigned bits = 8;
        uint16_t out = 0;
        SpiFrameFormat format{};
        // Edges fall on bus clock cycles, as on the chip, so they are counted from the start.
        Time at(unsigned slot) const {
            return start + cycles_to_time(uint64_t{slot} * half_cycles, pclk);
        }
    };

    bool master_on() const { return (regs_.cr1 & kSpe) && (regs_.cr1 & kMstr); }
    SpiFrameFormat format() const;
    Shift shift_for(uint16_t out, Time start) const;
    static bool line_in_slot(int line, const Shift &shift, unsigned slot);
    unsigned slot_now() const;
    static unsigned slot_at(const Shift &shift, Time t);

    enum PinCut : uint8_t { kSckCut = 1u << 0, kMosiCut = 1u << 1, kMisoCut = 1u << 2 };
    uint8_t pins_cut() const;
    void report_pins_cut(uint8_t cut);

    void write_cr1(uint16_t value);
    void check_cr1_change(uint16_t was, uint16_t value);
    void check_mode_fault();
    void record(FindingKind kind, uint32_t offset, const std::string &what);
    void start_frame();
    void clock_edge();
    void finish_frame();
    void stop_frame();
    void pins_moved();
    void update_crc(uint16_t &crc, uint16_t frame) const;

    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    Findings &findings_;
    bool on_apb2_;
    Gpio &port_;
    int nss_, sck_, miso_, mosi_;

    // The registers at their reset values, with the bits software can write, and the state of
    // the part that a reset puts back with them: a reset assigns a fresh one.
    struct Registers {
        static constexpr uint16_t kCr2Writable =
            kRxDmaEn | kTxDmaEn | kSsoe | kErrie | kRxneie | kTxeie;
        static constexpr uint16_t kI2scfgrWritable =
            kChlen | kDatlen | kCkpol | kI2sstd | kPcmsync | kI2scfg | kI2se | kI2smod;
        static constexpr uint16_t kI2sprWritable = kI2sdiv | kOdd | kMckoe;
        uint16_t cr1 = 0, cr2 = 0, sr = kTxe;
        uint16_t crcpr = 7, rxcrc = 0, txcrc = 0;  // CRCPR: the polynomial X^3 + X + 1
        uint16_t i2scfgr = 0, i2spr = 2;
        uint16_t tx = 0, rx = 0;  // DR's two sides
        bool tx_full = false;
        bool dr_read_in_overrun = false;  // first half of the OVR clearing sequence
        bool sr_seen_in_fault = false;    // first half of the MODF clearing sequence
        bool mosi_hold = false;           // MOSI keeps the last bit of a frame
    };
    Registers regs_;

    bool shifting_ = false;
    Shift shift_;
    unsigned slot_ = 0;  // half periods of the frame done
    int device_frame_ = -1;
    uint16_t sampled_ = 0;
    uint8_t cut_reported_ = 0;  // the pin problems last reported: one finding per change
    Event edge_;
    std::vector<SpiDevice *> devices_;
    std::vector<FrameListener> frame_listeners_;
};

}  // namespace vchip

#endif
