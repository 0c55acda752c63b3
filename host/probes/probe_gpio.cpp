// GPIO (RM0008 9.1) along the paths the boat's firmware leaves alone: an open-drain output with
// the board's pull-up on its line, and inputs with the internal pull-up and pull-down.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10;
uint32_t pin_in(int pin) {
    return (reg(kGpioB + kIdr) >> pin) & 1;
}
}  // namespace

int main() {
    print_init();
    reg(kApb2Enr) |= kIopbEn;
    text("gpio\r\n");

    // PB0 open-drain output (CNF = 01, MODE = 10): a 1 lets the line go to the pull, a 0 drives
    // it low; the input stage still reads the line (9.1.8).
    configure_pin(kGpioB, 0, 0x6);
    reg(kGpioB + kBsrr) = 1u << 0;
    line("od released", pin_in(0));
    reg(kGpioB + kBsrr) = 1u << 16;
    line("od low", pin_in(0));
    reg(kGpioB + kBsrr) = 1u << 0;
    line("od released again", pin_in(0));

    // PB1 input with pull (CNF = 10): ODR picks up (1) or down (0) (9.1.1, table 20).
    configure_pin(kGpioB, 1, 0x8);
    reg(kGpioB + kBsrr) = 1u << 1;
    line("pull up", pin_in(1));
    reg(kGpioB + kBsrr) = 1u << 17;
    line("pull down", pin_in(1));
    line("odr", reg(kGpioB + kOdr) & 3);
    flush();
    return 0;
}
