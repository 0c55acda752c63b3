// SPI1 as a master (RM0008 25) along the paths the boat's firmware leaves alone: software slave
// management set before and after MSTR, the hardware NSS output (SSOE), 16-bit frames and the
// overrun with its clearing sequence.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C;
constexpr uint32_t kMstr = 1u << 2, kBr256 = 7u << 3, kSpe = 1u << 6, kSsi = 1u << 8,
                   kSsm = 1u << 9, kDff = 1u << 11, kSsoe = 1u << 2;
constexpr uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kBsy = 1u << 7;

uint32_t spi(uint32_t offset) {
    return reg16(kSpi1 + offset);
}
void set(uint32_t offset, uint32_t value) {
    reg16(kSpi1 + offset) = value;
}

void idle() {
    while (!(spi(kSr) & kTxe) || (spi(kSr) & kBsy)) {
    }
}
}  // namespace

int main() {
    print_init();
    reg(kApb2Enr) |= kIopaEn | kSpi1En;
    configure_pin(kGpioA, 5, 0xB);  // SCK
    configure_pin(kGpioA, 6, 0x4);  // MISO
    configure_pin(kGpioA, 7, 0xB);  // MOSI
    text("spi\r\n");

    // SSM and SSI first, then MSTR and SPE: a master, no mode fault.
    set(kCr1, kSsm | kSsi);
    set(kCr1, kSsm | kSsi | kMstr | kBr256);
    set(kCr1, kSsm | kSsi | kMstr | kBr256 | kSpe);
    line("ssm first cr1", spi(kCr1));
    line("ssm first sr", spi(kSr));
    set(kCr1, 0);

    // MSTR first, SSM and SSI after, SPE last: the same master.
    set(kCr1, kMstr | kBr256);
    set(kCr1, kMstr | kBr256 | kSsm | kSsi);
    set(kCr1, kMstr | kBr256 | kSsm | kSsi | kSpe);
    line("mstr first cr1", spi(kCr1));
    line("mstr first sr", spi(kSr));
    set(kCr1, 0);

    // SSOE: NSS (PA4) is an output, driven low while the master is on (25.3.3).
    configure_pin(kGpioA, 4, 0xB);
    set(kCr2, kSsoe);
    set(kCr1, kMstr | kBr256 | kSpe);
    line("ssoe cr1", spi(kCr1));
    line("ssoe nss", (reg(kGpioA + 0x08) >> 4) & 1);
    set(kCr1, 0);
    set(kCr2, 0);
    configure_pin(kGpioA, 4, 0x4);

    // A 16-bit frame (DFF, set with SPE off).
    set(kCr1, kSsm | kSsi | kMstr | kBr256 | kDff);
    set(kCr1, kSsm | kSsi | kMstr | kBr256 | kDff | kSpe);
    set(kDr, 0xA55A);
    while (!(spi(kSr) & kRxne)) {
    }
    line("dff rx", spi(kDr));
    idle();

    // Two frames unread: OVR (bit 6); a read of DR then of SR clears it (25.4.8).
    set(kDr, 0x1234);
    while (!(spi(kSr) & kTxe)) {
    }
    set(kDr, 0x5678);
    idle();
    line("ovr sr", spi(kSr));
    const uint32_t dr = spi(kDr);
    line("ovr dr", dr);
    const uint32_t clearing =
        spi(kSr);  // this read clears OVR; what it shows, the manual leaves open
    line("ovr clearing sr", clearing);
    line("ovr cleared sr", spi(kSr));
    set(kCr1, 0);
    flush();
    return 0;
}
