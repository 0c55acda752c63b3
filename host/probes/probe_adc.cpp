// ADC2 (RM0008 11) along the paths the boat's firmware leaves alone: calibration reset (RSTCAL)
// and calibration, a single conversion started by a second ADON and one by SWSTART with
// EXTSEL = SWSTART, and a scan of two channels polled on EOC. ADC2 has no DMA request (11.12.3,
// DMA bit), so in scan mode DR holds the last channel of the sequence when EOC rises.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr2 = 0x10, kSqr1 = 0x2C, kSqr3 = 0x34,
                   kDr = 0x4C;
constexpr uint32_t kEoc = 1u << 1;
constexpr uint32_t kAdon = 1u << 0, kCal = 1u << 2, kRstcal = 1u << 3, kExttrig = 1u << 20,
                   kSwstart = 1u << 22, kExtselSwstart = 7u << 17, kScan = 1u << 8,
                   kAlign = 1u << 11;

uint32_t adc(uint32_t offset) {
    return reg(kAdc2 + offset);
}
void set(uint32_t offset, uint32_t value) {
    reg(kAdc2 + offset) = value;
}

uint32_t conversion() {
    while (!(adc(kSr) & kEoc)) {
    }
    return adc(kDr);  // the read clears EOC
}

void wait_loops(int n) {
    for (volatile int k = 0; k < n; ++k) {
    }
}
}  // namespace

int main() {
    print_init();
    reg(kApb2Enr) |= kIopaEn | kAdc2En;
    configure_pin(kGpioA, 0, 0x0);  // analog
    configure_pin(kGpioA, 1, 0x0);
    text("adc\r\n");

    set(kCr2, kAdon);  // power up: tSTAB before the first conversion, and no conversion
    wait_loops(100);
    line("power-up eoc", adc(kSr) & kEoc);
    set(kCr2, kAdon | kRstcal);
    line("rstcal set", adc(kCr2) & kRstcal);
    while (adc(kCr2) & kRstcal) {
    }
    line("rstcal cleared", adc(kCr2) & kRstcal);
    set(kCr2, kAdon | kCal);
    while (adc(kCr2) & kCal) {
    }
    line("cal done", adc(kCr2));

    // Channel 0, the longest sample time; a second ADON starts a conversion (11.12.3, ADON).
    set(kSmpr2, 7u | (7u << 3));
    set(kSqr3, 0);
    set(kCr2, kAdon);
    line("adon", conversion());
    line("sr after dr", adc(kSr) & kEoc);

    // SWSTART with the regular trigger on and EXTSEL = 111 (11.12.3, EXTSEL and SWSTART).
    set(kSqr3, 1);
    set(kCr2, kAdon | kExttrig | kExtselSwstart);
    line("swstart off", adc(kSr) & kEoc);
    set(kCr2, kAdon | kExttrig | kExtselSwstart | kSwstart);
    line("swstart", conversion());
    line("swstart cleared", adc(kCr2) & kSwstart);

    // Scan of channel 1 then channel 0 (L = 1): EOC at the end of the sequence, DR its last.
    set(kSqr1, 1u << 20);
    set(kSqr3, 1u | (0u << 5));
    set(kCr1, kScan);
    set(kCr2, kAdon | kExttrig | kExtselSwstart | kSwstart);
    line("scan", conversion());
    set(kSqr3, 0u | (1u << 5));
    set(kCr2, kAdon | kExttrig | kExtselSwstart | kSwstart);
    line("scan reversed", conversion());
    set(kCr1, 0);

    // Left alignment: the 12 bits in DR[15:4] (11.6, figure 32).
    set(kSqr1, 0);
    set(kSqr3, 1);
    set(kCr2, kAdon | kAlign | kExttrig | kExtselSwstart | kSwstart);
    line("left aligned", conversion());

    // EOC is also cleared by writing 0 to it (11.12.1).
    set(kCr2, kAdon | kExttrig | kExtselSwstart | kSwstart);
    while (!(adc(kSr) & kEoc)) {
    }
    set(kSr, ~kEoc & 0x1F);
    line("eoc written 0", adc(kSr) & kEoc);
    set(kCr2, 0);
    flush();
    return 0;
}
