// SysTick as a polled counter (Cortex-M3 TRM / ARMv7-M ARM B3.3): 24-bit reload, the clearing
// write to VAL, COUNTFLAG cleared by a read of CTRL, and its two clocks, HCLK and HCLK / 8.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kCtrl = kSysTick + 0x0, kLoad = kSysTick + 0x4, kVal = kSysTick + 0x8,
                   kCalib = kSysTick + 0xC;
constexpr uint32_t kEnable = 1u << 0, kClkSource = 1u << 2, kCountFlag = 1u << 16;

// The counter's decrement over the same stretch of code, on one clock.
uint32_t decrement_over_loop(uint32_t ctrl) {
    reg(kCtrl) = 0;
    reg(kLoad) = 0x00FFFFFF;
    reg(kVal) = 0;
    reg(kCtrl) = ctrl;
    // The first clock loads LOAD into the cleared counter; on HCLK / 8 it may take 8 cycles.
    uint32_t before;
    while ((before = reg(kVal)) == 0) {
    }
    for (volatile int n = 0; n < 2000; ++n) {
    }
    const uint32_t after = reg(kVal);
    reg(kCtrl) = 0;
    return before - after;
}
}  // namespace

int main() {
    print_init();
    text("systick\r\n");
    line("calib", reg(kCalib));

    reg(kLoad) = 0xFFFFFFFF;
    line("load 24 bits", reg(kLoad));

    reg(kLoad) = 999;
    reg(kVal) = 0x123;  // any write clears the counter, and COUNTFLAG
    line("val after write", reg(kVal));
    line("ctrl before", reg(kCtrl));

    reg(kCtrl) = kEnable | kClkSource;
    uint32_t ctrl;
    do {
        ctrl = reg(kCtrl);
    } while (!(ctrl & kCountFlag));
    const uint32_t again = reg(kCtrl);
    const uint32_t v1 = reg(kVal);
    const uint32_t v2 = reg(kVal);
    line("ctrl wrapped", ctrl);
    line("ctrl read again", again);
    line("val within load", v1 <= 999 && v2 <= 999);

    // A write to VAL clears COUNTFLAG as well as the counter.
    while (!(reg(kCtrl) & kCountFlag)) {
    }
    for (volatile int n = 0; n < 200; ++n) {  // past the next wrap: COUNTFLAG set again
    }
    reg(kVal) = 0;
    line("ctrl after val write", reg(kCtrl));
    reg(kCtrl) = 0;

    // A new LOAD waits for the next reload: the count in progress goes on from where it was.
    reg(kLoad) = 0x00FFFFFF;
    reg(kVal) = 0;
    reg(kCtrl) = kEnable | kClkSource;
    while (reg(kVal) == 0) {
    }
    reg(kLoad) = 100;
    line("val after new load", reg(kVal) > 0x00FF0000);
    reg(kCtrl) = 0;

    line("hclk", decrement_over_loop(kEnable | kClkSource));
    line("hclk/8", decrement_over_loop(kEnable));
    flush();
    return 0;
}
