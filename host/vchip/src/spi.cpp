#include "vchip/spi.h"

#include <algorithm>
#include <string>

namespace vchip {

namespace {
enum Offset : uint32_t {
    CR1 = 0x00,
    CR2 = 0x04,
    SR = 0x08,
    DR = 0x0C,
    CRCPR = 0x10,
    RXCRCR = 0x14,
    TXCRCR = 0x18,
    I2SCFGR = 0x1C,
    I2SPR = 0x20
};

// Where bit `i` of the wire (0 goes first) sits in the frame's value.
unsigned value_bit(unsigned i, unsigned bits, bool lsb_first) {
    return lsb_first ? i : bits - 1 - i;
}
}  // namespace

int SpiDevice::exchange16(uint16_t mosi, const SpiFrameFormat &format) {
    const bool lsb = format.lsb_first;
    const int first = exchange(static_cast<uint8_t>(lsb ? mosi : mosi >> 8), format);
    const int second = exchange(static_cast<uint8_t>(lsb ? mosi >> 8 : mosi), format);
    if (first < 0 || second < 0)
        return -1;
    return lsb ? (first | second << 8) : (first << 8 | second);
}

Spi::Spi(const char *name, Scheduler &scheduler, Rcc &rcc, Findings &findings, bool on_apb2,
         Gpio &port, int nss_pin, int sck_pin, int miso_pin, int mosi_pin)
    : name_(name),
      scheduler_(scheduler),
      rcc_(rcc),
      findings_(findings),
      on_apb2_(on_apb2),
      port_(port),
      nss_(nss_pin),
      sck_(sck_pin),
      miso_(miso_pin),
      mosi_(mosi_pin),
      edge_(scheduler, [this] { clock_edge(); }) {
    port_.watch(nss_, [this](bool) { check_mode_fault(); });
    port_.attach_alternate(nss_, this, kNssLine);
}

SpiFrameFormat Spi::format() const {
    const uint32_t pclk = on_apb2_ ? rcc_.pclk2_hz() : rcc_.pclk1_hz();
    const unsigned br = (regs_.cr1 & kBr) >> kBrShift;
    return {(regs_.cr1 & kCpol) != 0, (regs_.cr1 & kCpha) != 0, (regs_.cr1 & kLsbFirst) != 0,
            (regs_.cr1 & kDff) != 0, pclk >> (br + 1)};
}

Spi::Shift Spi::shift_for(uint16_t out, Time start) const {
    Shift s;
    s.start = start;
    s.format = format();
    s.bits = s.format.sixteen_bit ? 16 : 8;
    s.out = out;
    s.pclk = on_apb2_ ? rcc_.pclk2_hz() : rcc_.pclk1_hz();
    s.half_cycles = 1u << ((regs_.cr1 & kBr) >> kBrShift);
    return s;
}

// The line's level during half period `slot` of the frame; slot 2 x bits is after its end. With
// CPHA = 1 the clock leaves its idle level at the frame's start and data change on that edge;
// with CPHA = 0 the first bit is out before the first edge. Both sample on odd slots' edges.
bool Spi::line_in_slot(int line, const Shift &shift, unsigned slot) {
    const SpiFrameFormat &f = shift.format;
    if (line == kSckLine) {
        if (slot >= 2 * shift.bits)
            return f.cpol;
        const bool active = f.cpha ? slot % 2 == 0 : slot % 2 == 1;
        return f.cpol != active;
    }
    const unsigned i = std::min(slot / 2, shift.bits - 1);
    return (shift.out >> value_bit(i, shift.bits, f.lsb_first)) & 1u;
}

unsigned Spi::slot_now() const {
    return slot_at(shift_, scheduler_.now());
}

// Half periods of `shift` done by `t`.
unsigned Spi::slot_at(const Shift &shift, Time t) {
    if (t < shift.start)
        return 0;
    const Time elapsed = t - shift.start;
    unsigned slot = static_cast<unsigned>(std::min<uint64_t>(
        time_to_cycles(elapsed, shift.pclk) / shift.half_cycles, 2 * shift.bits));
    if (slot < 2 * shift.bits && shift.at(slot + 1) <= t)
        ++slot;  // rounding
    return slot;
}

// NSS is an output only for an enabled master with SSOE and hardware slave management (RM0008
// 25.3.1, "NSS output enabled (SSM = 0, SSOE = 1)"; CR2 SSOE: "SS output is enabled in master
// mode and when the cell is enabled"). The manual gives SSOE no effect under SSM = 1: the pin is
// then free, and this model leaves it so.
bool Spi::drives(int line) const {
    if (line == kNssLine)
        return master_on() && !(regs_.cr1 & kSsm) && (regs_.cr2 & kSsoe);
    return (line == kSckLine || line == kMosiLine) && (master_on() || shifting_);
}

bool Spi::level(int line) const {
    if (line == kNssLine)
        return false;  // driven low from the enable to the disable, between frames too
    if (shifting_)
        return line_in_slot(line, shift_, slot_now());
    return line == kSckLine ? (regs_.cr1 & kCpol) != 0 : regs_.mosi_hold;
}

Time Spi::next_change_after(int line, Time t) const {
    if (!shifting_ || line == kNssLine)
        return kNever;
    t = std::max(t, scheduler_.now());
    // The frame on the bus, then one waiting in the transmit buffer, which follows without a gap.
    Shift frames[2] = {shift_, shift_};
    int count = 1;
    if (regs_.tx_full && master_on())
        frames[count++] = shift_for(regs_.tx, shift_.at(2 * shift_.bits));
    int k = count > 1 && t >= frames[1].start ? 1 : 0;
    unsigned slot = slot_at(frames[k], t);
    const bool was = line_in_slot(line, frames[k], slot);
    for (++slot; k < count; ++k, slot = 0) {
        for (; slot <= 2 * frames[k].bits; ++slot) {
            if (line_in_slot(line, frames[k], slot) != was)
                return frames[k].at(slot);
        }
    }
    return kNever;
}

uint32_t Spi::read(uint32_t offset, unsigned) {
    switch (offset) {
        case CR1:
            return regs_.cr1;
        case CR2:
            return regs_.cr2;
        case SR: {
            const bool busy = shifting_ || (regs_.tx_full && master_on());
            const uint16_t value = static_cast<uint16_t>(
                (regs_.sr & ~(kTxe | kBsy)) | (regs_.tx_full ? 0 : kTxe) | (busy ? kBsy : 0));
            if (regs_.sr & kModf)
                regs_.sr_seen_in_fault = true;
            if (regs_.dr_read_in_overrun)
                regs_.sr &= static_cast<uint16_t>(~kOvr);  // DR then SR
            regs_.dr_read_in_overrun = false;
            return value;
        }
        case DR:
            regs_.sr &= static_cast<uint16_t>(~kRxne);
            regs_.dr_read_in_overrun = (regs_.sr & kOvr) != 0;
            return regs_.rx;
        case CRCPR:
            return regs_.crcpr;
        case RXCRCR:
            return regs_.rxcrc;
        case TXCRCR:
            return regs_.txcrc;
        // I2S has no use on this part's SPI1; the registers keep what is written.
        case I2SCFGR:
            return regs_.i2scfgr;
        case I2SPR:
            return regs_.i2spr;
        default:
            return 0;
    }
}

void Spi::write(uint32_t offset, unsigned, uint32_t value) {
    const auto v = static_cast<uint16_t>(value);
    switch (offset) {
        case CR1:
            write_cr1(v);
            break;
        case CR2:
            regs_.cr2 = v & Registers::kCr2Writable;
            check_mode_fault();
            pins_moved();
            break;
        case SR:
            if (regs_.sr & kModf)
                regs_.sr_seen_in_fault = true;
            regs_.sr &= static_cast<uint16_t>(~(~v & kCrcErr));  // only CRCERR clears, by writing 0
            break;
        case DR:
            // Written while disabled, the frame waits in the transmit buffer and starts with the
            // enable: the manual gives no other outcome, and the buffer is there.
            regs_.tx = (regs_.cr1 & kDff) ? v : (v & kByteFrame);
            regs_.tx_full = true;
            if ((regs_.cr1 & kSpe) && !(regs_.cr1 & kMstr))
                record(FindingKind::NotModelled, DR, "frame written in slave mode");
            if (!shifting_ && master_on())
                start_frame();
            break;
        case CRCPR:
            regs_.crcpr = v;
            break;
        case I2SCFGR:
            regs_.i2scfgr = v & Registers::kI2scfgrWritable;
            break;
        case I2SPR:
            regs_.i2spr = v & Registers::kI2sprWritable;
            break;
        default:
            break;  // the CRC results are read-only
    }
}

void Spi::write_cr1(uint16_t value) {
    if ((regs_.sr & kModf) && regs_.sr_seen_in_fault)
        regs_.sr &= static_cast<uint16_t>(~kModf);
    regs_.sr_seen_in_fault = false;
    // While a mode fault stands, MSTR and SPE cannot be set again.
    if (regs_.sr & kModf)
        value &= static_cast<uint16_t>(~(kMstr | kSpe));
    const uint16_t was = regs_.cr1;
    check_cr1_change(was, value);
    regs_.cr1 = value;
    if (!(was & kCrcEn) && (regs_.cr1 & kCrcEn))
        regs_.rxcrc = regs_.txcrc = 0;
    check_mode_fault();
    if (shifting_ && !master_on()) {
        stop_frame();  // disabled mid-frame: the frame is cut short
    } else if (!shifting_ && regs_.tx_full && master_on()) {
        start_frame();
    }
    pins_moved();
}

void Spi::record(FindingKind kind, uint32_t offset, const std::string &what) {
    const uint32_t base = on_apb2_ ? 0x40013000 : 0x40003800;
    findings_.record(kind, scheduler_.now(), base + offset, 2, std::string(name_) + " " + what);
}

// Settings the manual lets change only while the SPI is idle. DFF and CRCEN: "should be written
// only when SPI is disabled (SPE = 0)"; BR, CPOL, CPHA, LSBFIRST: "should not be changed when
// communication is ongoing" (RM0008 25.5.1). What the silicon then does is not said: the model
// takes the new value from the next frame on, and the write that also clears SPE is allowed.
// Modes it leaves out are findings as they are enabled.
void Spi::check_cr1_change(uint16_t was, uint16_t value) {
    const uint16_t changed = was ^ value;
    if ((was & kSpe) && (value & kSpe) && (changed & (kDff | kCrcEn)))
        record(FindingKind::WrittenWhileActive, CR1, "DFF or CRCEN changed while enabled");
    const bool busy = shifting_ || (regs_.tx_full && master_on());
    if (busy && (changed & (kCpha | kCpol | kLsbFirst | kBr)))
        record(FindingKind::WrittenWhileActive, CR1, "clock or bit order changed mid-frame");
    const uint16_t unmodelled = kBidiMode | kRxOnly;
    if ((value & kSpe) && (value & unmodelled) && !((was & kSpe) && (was & unmodelled)))
        record(FindingKind::NotModelled, CR1, "enabled in bidirectional or receive-only mode");
}

// An enabled master whose NSS input reads low (the SSI bit under software management, the pin
// otherwise, unless NSS is its own output) has lost the bus: the real part sets MODF and drops
// MSTR and SPE. The fault is looked for only while SPE is set (RM0008 25.3.10 "Mode fault
// (MODF)"), so a set-up that writes MSTR, SSM and SSI one by one before SPE meets none.
void Spi::check_mode_fault() {
    if (!master_on())
        return;
    const bool nss_low =
        (regs_.cr1 & kSsm) ? !(regs_.cr1 & kSsi) : !(regs_.cr2 & kSsoe) && !port_.level(nss_);
    if (!nss_low)
        return;
    regs_.sr |= kModf;
    regs_.cr1 &= static_cast<uint16_t>(~(kMstr | kSpe));
    record(FindingKind::ModeFault, SR,
           (regs_.cr1 & kSsm) ? "master with SSI 0 under SSM" : "master with its NSS pin low");
    if (shifting_)
        stop_frame();
    pins_moved();
}

// The signals of the frame that the pins' configuration keeps from getting through. An input in
// analog mode has its Schmitt trigger off and gives the SPI 0; an output gives it its own level.
uint8_t Spi::pins_cut() const {
    uint8_t cut = 0;
    if (!port_.is_alternate(sck_))
        cut |= kSckCut;
    if (!port_.is_alternate(mosi_))
        cut |= kMosiCut;
    const uint8_t cnf = port_.config(miso_) >> Gpio::kCnfShift;
    if (port_.is_output(miso_) || (cnf != Gpio::kFloating && cnf != Gpio::kPulled))
        cut |= kMisoCut;
    return cut;
}

void Spi::report_pins_cut(uint8_t cut) {
    if (cut == cut_reported_)
        return;
    cut_reported_ = cut;
    if (cut == 0)
        return;
    const char port = port_.name()[4];
    std::string detail = std::string(name_) + " frame with";
    const struct {
        uint8_t bit;
        int pin;
        const char *what;
    } signals[] = {{kSckCut, sck_, "SCK not on an alternate-function output"},
                   {kMosiCut, mosi_, "MOSI not on an alternate-function output"},
                   {kMisoCut, miso_, "MISO not on a floating or pulled input"}};
    uint32_t address = 0;
    for (const auto &s : signals) {
        if (!(cut & s.bit))
            continue;
        detail += std::string(" P") + port + std::to_string(s.pin) + " " + s.what + ";";
        if (address == 0)
            address = 0x40010800 + 0x400 * uint32_t(port - 'A') + (s.pin < 8 ? 0x0 : 0x4);
    }
    detail.pop_back();
    findings_.record(FindingKind::PinNotConnected, scheduler_.now(), address, 4, detail);
}

void Spi::start_frame() {
    shift_ = shift_for(regs_.tx, scheduler_.now());
    if (shift_.pclk == 0)
        return;
    regs_.tx_full = false;
    shifting_ = true;
    slot_ = 0;
    sampled_ = 0;
    device_frame_ = -1;
    const uint8_t cut = pins_cut();
    report_pins_cut(cut);
    // Without SCK at its pin a device sees no clock, so no frame. Without MOSI it shifts in the
    // line's level, which a pin that is not the SPI's holds through the frame.
    if (!(cut & kSckCut)) {
        const uint16_t steady = port_.level(mosi_) ? 0xFFFF : 0x0000;
        const uint16_t mosi = (cut & kMosiCut) ? steady : shift_.out;
        for (SpiDevice *device : devices_) {
            const int frame = shift_.format.sixteen_bit
                                  ? device->exchange16(mosi, shift_.format)
                                  : device->exchange(static_cast<uint8_t>(mosi), shift_.format);
            if (frame >= 0 && device_frame_ < 0)
                device_frame_ = frame;
        }
    }
    if (cut & kMisoCut)
        device_frame_ = -1;  // the SPI hears the pin, not the device: sampled edge by edge
    pins_moved();
    // With a device answering and nobody listening to the clock or data line, no edge inside the
    // frame matters: only its end does.
    if (device_frame_ >= 0 && !port_.watched(sck_) && !port_.watched(mosi_)) {
        slot_ = 2 * shift_.bits - 1;
        edge_.schedule_at(shift_.at(2 * shift_.bits));
        return;
    }
    edge_.schedule_at(shift_.at(1));
}

void Spi::clock_edge() {
    ++slot_;
    if (slot_ % 2 == 1 && device_frame_ < 0 && port_.level(miso_)) {
        sampled_ |= static_cast<uint16_t>(1u << (slot_ / 2));  // wire order for now
    }
    if (slot_ == 2 * shift_.bits) {
        finish_frame();
        return;
    }
    pins_moved();
    edge_.schedule_at(shift_.at(slot_ + 1));
}

void Spi::finish_frame() {
    const uint16_t mask = static_cast<uint16_t>((1u << shift_.bits) - 1);
    uint16_t in = 0;
    if (device_frame_ >= 0) {
        in = static_cast<uint16_t>(device_frame_) & mask;
    } else {
        for (unsigned i = 0; i < shift_.bits; ++i) {
            if ((sampled_ >> i) & 1u) {
                in |=
                    static_cast<uint16_t>(1u << value_bit(i, shift_.bits, shift_.format.lsb_first));
            }
        }
    }
    const SpiFrame frame{shift_.start, shift_.out, in, shift_.format};
    for (const auto &listener : frame_listeners_)
        listener(frame);
    if (regs_.cr1 & kCrcEn) {
        update_crc(regs_.txcrc, shift_.out);
        update_crc(regs_.rxcrc, in);
    }
    // A frame that completes with RXNE still set is lost and sets OVR; DR keeps the frame not
    // read, and every frame after it is lost too while OVR stands (RM0008 25.4.8 "Overrun
    // condition").
    if (regs_.sr & (kRxne | kOvr)) {
        regs_.sr |= kOvr;
    } else {
        regs_.rx = in;
        regs_.sr |= kRxne;
    }
    regs_.mosi_hold = line_in_slot(kMosiLine, shift_, 2 * shift_.bits);
    shifting_ = false;
    if (regs_.tx_full && master_on()) {
        start_frame();
    } else {
        pins_moved();
    }
}

void Spi::reset() {
    regs_ = Registers{};
    stop_frame();
}

void Spi::stop_frame() {
    shifting_ = false;
    edge_.cancel();
    pins_moved();
}

void Spi::pins_moved() {
    port_.refresh(sck_);
    port_.refresh(mosi_);
    port_.refresh(nss_);
    outputs_moved();
}

// CRC over the frame's bits, first the most significant, with the polynomial of CRCPR.
void Spi::update_crc(uint16_t &crc, uint16_t frame) const {
    const unsigned bits = shift_.bits;
    const uint32_t mask = (1u << bits) - 1;
    uint32_t c = crc;
    for (unsigned i = bits; i-- > 0;) {
        const bool feedback = (((c >> (bits - 1)) ^ (frame >> i)) & 1u) != 0;
        c = ((c << 1) ^ (feedback ? regs_.crcpr : 0u)) & mask;
    }
    crc = static_cast<uint16_t>(c);
}

}  // namespace vchip
