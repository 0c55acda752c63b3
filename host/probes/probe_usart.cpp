// USART1 along the paths the boat's firmware leaves alone (RM0008 27): polled receive, the overrun
// and its clearing sequence, a frame of 9 data bits with two stop bits.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kRxne = 1u << 5, kOre = 1u << 3, kTc = 1u << 6, kIdle = 1u << 4;
constexpr uint32_t kRe = 1u << 2, kTe = 1u << 3, kM = 1u << 12, kUe = 1u << 13, kPce = 1u << 10;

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
    reg16(kUsart1 + usart::kCr1) = kUe | kTe | kRe | kM;
    reg16(kUsart1 + usart::kCr2) = 2u << 12;
    while (!(reg16(kUsart1 + usart::kSr) & (1u << 7))) {
    }
    reg16(kUsart1 + usart::kDr) = 0x1A5;
    while (!(reg16(kUsart1 + usart::kSr) & kTc)) {
    }
    reg16(kUsart1 + usart::kCr2) = 0;

    // A 9-bit frame received: DR holds all nine bits.
    wait_sr(kRxne);
    const uint32_t nine = reg16(kUsart1 + usart::kDr);
    reg16(kUsart1 + usart::kCr1) = kUe | kTe | kRe;
    text("\r\n");  // ends the line the 9-bit frame went on
    line("rx 9 bits", nine);
    flush();

    // Even parity over 8 data bits in the 9-bit frame: a wrong parity bit sets PE with RXNE; PE
    // goes by SR then DR, and DR shows the received parity bit in bit 8 (27.3.7, 27.6.1).
    reg16(kUsart1 + usart::kCr1) = kUe | kTe | kRe | kM | kPce;
    const uint32_t parity = wait_sr(kRxne);
    const uint32_t with_parity = reg16(kUsart1 + usart::kDr);
    const uint32_t parity_cleared = reg16(kUsart1 + usart::kSr);
    reg16(kUsart1 + usart::kCr1) = kUe | kTe | kRe;
    line("pe sr", parity);
    line("pe dr", with_parity);
    line("pe cleared sr", parity_cleared);

    // A stop bit read low: FE with RXNE, cleared by SR then DR (27.6.1, FE).
    const uint32_t framing = wait_sr(kRxne);
    const uint32_t framed = reg16(kUsart1 + usart::kDr);
    const uint32_t framing_cleared = reg16(kUsart1 + usart::kSr);
    line("fe sr", framing);
    line("fe dr", framed);
    line("fe cleared sr", framing_cleared);

    // IDLE: a whole idle frame after the last character; SR then DR clears it.
    const uint32_t idle = wait_sr(kIdle);
    (void)static_cast<uint32_t>(reg16(kUsart1 + usart::kDr));
    const uint32_t idle_cleared = reg16(kUsart1 + usart::kSr);
    line("idle sr", idle);
    line("idle cleared sr", idle_cleared);

    // TC: cleared by SR read then DR write (27.6.1, TC); the write sends the line's first 'e'.
    flush();
    (void)static_cast<uint32_t>(reg16(kUsart1 + usart::kSr));
    reg16(kUsart1 + usart::kDr) = 'e';
    const uint32_t tc_cleared = reg16(kUsart1 + usart::kSr);
    text("nd\r\n");
    line("tc cleared sr", tc_cleared);
    flush();
    return 0;
}
