// The independent watchdog (RM0008 19): PR and RLR refused until 0x5555 is written to KR, the
// update flags PVU and RVU while the new values pass to the VDD domain, refreshes with 0xAAAA that
// keep the chip alive, and the reset once they stop, which leaves IWDGRSTF in RCC_CSR and starts
// the program again from its reset vector. The second start prints the flags and ends.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kIwdg = 0x40003000;
constexpr uint32_t kKr = kIwdg + 0x0, kPr = kIwdg + 0x4, kRlr = kIwdg + 0x8, kSr = kIwdg + 0xC;
constexpr uint32_t kCsr = kRcc + 0x24;                              // RM0008 7.3.10
constexpr uint32_t kRmvf = 1u << 24, kIwdgRstf = 1u << 29;          // RCC_CSR
constexpr uint32_t kDbgmcuCr = 0xE0042004, kDbgIwdgStop = 1u << 8;  // RM0008 31.16.3
constexpr uint32_t kCtrl = kSysTick + 0x0, kLoad = kSysTick + 0x4, kVal = kSysTick + 0x8;

// Milliseconds of the 8 MHz HSI, counted on SysTick's COUNTFLAG; VAL is cleared first, as its
// power-on value is unknown.
void wait_ms(uint32_t ms) {
    reg(kCtrl) = 0;
    reg(kLoad) = 8000 - 1;
    reg(kVal) = 0;
    reg(kCtrl) = (1u << 2) | 1u;  // the processor clock, enabled
    for (uint32_t n = 0; n < ms;) {
        if (reg(kCtrl) & (1u << 16))
            ++n;
    }
    reg(kCtrl) = 0;
}
}  // namespace

int main() {
    print_init();
    const uint32_t csr = reg(kCsr);
    if (csr & kIwdgRstf) {
        line("csr after the reset", csr);
        reg(kCsr) = kRmvf;
        line("csr cleared", reg(kCsr));
        flush();
        return 0;
    }
    text("iwdg\r\n");
    line("csr at power-on", csr);
    reg(kCsr) = kRmvf;

    reg(kRlr) = 0x123;  // still protected: ignored
    line("rlr locked", reg(kRlr));
    reg(kDbgmcuCr) = kDbgIwdgStop;
    line("dbgmcu cr", reg(kDbgmcuCr));

    // /8 and 125 ticks: 25 ms at 40 kHz (RM0008 table 96's /8 row, 0.2 ms a tick).
    reg(kKr) = 0x5555;
    reg(kPr) = 1;
    reg(kRlr) = 124;
    const uint32_t updating = reg(kSr);
    uint32_t polls = 0;
    while (reg(kSr) != 0)
        ++polls;
    line("sr updating", updating);
    line("sr settled", reg(kSr));
    line("pr", reg(kPr));
    line("rlr", reg(kRlr));
    line("update polled", polls > 0);

    reg(kKr) = 0xCCCC;  // start
    reg(kKr) = 0xAAAA;  // the first reload takes RLR
    for (uint32_t n = 0; n < 20; ++n) {
        wait_ms(5);
        reg(kKr) = 0xAAAA;
    }
    text("refreshed\r\n");
    flush();
    for (;;) {  // no more refreshes: the watchdog ends this
    }
}
