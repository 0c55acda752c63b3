// An image whose initialised data and one function are linked into SRAM with no load address in
// flash (probe_sram.ld): a flasher writes only flash, so at reset they are not there. The probe
// prints what its initialised global holds; it never calls the function, whose bytes are not there.
#include "probe.h"

using namespace probe;

volatile uint32_t initialised = 0x12345678;

extern "C" __attribute__((section(".ramcode"), used, noinline)) uint32_t in_sram(uint32_t x) {
    return x + 1;
}

int main() {
    print_init();
    text("sram\r\n");
    line("initialised", initialised);
    flush();
    return 0;
}
