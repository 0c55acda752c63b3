// USART1 along the paths the boat's firmware leaves alone (RM0008 27): polled receive, the overrun
// and its clearing sequence, a frame of 9 data bits with two stop bits.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kRxne = 1u << 5, kOre = 1u << 3, kTc = 1u << 6;
constexpr uint32_t kRe = 1u << 2, kTe = 1u << 3, kM = 1u << 12, kUe = 1u << 13;

uint32_t wait_sr(uint32_t flag) {
    uint32_t sr;
    do {
        sr = reg16(kUsart1 + usart::kSr);
    } while (!(sr & flag));
    return sr;
}
}  // namespace

int main() {
    print_init();
    configure_pin(kGpioA, 10, 0x4);  // RX: floating input
    reg16(kUsart1 + usart::kCr1) = kUe | kTe | kRe;
    text("usart\r\n");

    // Polled receive: RXNE, then the byte; reading DR clears RXNE (27.6.1).
    wait_sr(kRxne);
    const uint32_t first = reg16(kUsart1 + usart::kDr);
    const uint32_t after_read = reg16(kUsart1 + usart::kSr);
    line("rx", first);
    line("sr after dr", after_read);

    // Two bytes arrive unread: the second overruns. ORE is cleared by a read of SR then of DR; the
    // byte kept in DR is the first one, the shift register's is lost (27.6.1, ORE).
    const uint32_t overrun = wait_sr(kOre);
    const uint32_t kept = reg16(kUsart1 + usart::kDr);
    const uint32_t cleared = reg16(kUsart1 + usart::kSr);
    line("sr overrun", overrun);
    line("dr kept", kept);
    line("sr cleared", cleared);

    // The receiver goes on after the overrun.
    wait_sr(kRxne);
    line("rx again", reg16(kUsart1 + usart::kDr));

    // 9 data bits (M) and two stop bits (STOP = 10), changed only with the line quiet (TC).
    flush();
    reg16(kUsart1 + usart::kCr1) = kUe | kTe | kM;
    reg16(kUsart1 + usart::kCr2) = 2u << 12;
    while (!(reg16(kUsart1 + usart::kSr) & (1u << 7))) {
    }
    reg16(kUsart1 + usart::kDr) = 0x1A5;
    while (!(reg16(kUsart1 + usart::kSr) & kTc)) {
    }
    reg16(kUsart1 + usart::kCr1) = kUe | kTe;
    reg16(kUsart1 + usart::kCr2) = 0;
    text("end\r\n");
    flush();
    return 0;
}
