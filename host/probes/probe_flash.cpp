// The flash interface (FPEC, PM0075): a plain store leaves flash as it was; KEY1 and KEY2 unlock
// FLASH_CR; PG programs a half-word, with BSY for the programming time and EOP after; a half-word
// not erased refuses another value (PGERR) but takes 0x0000; PER with STRT erases a page; LOCK
// locks again; a wrong key locks the FPEC until the next reset.
#include "probe.h"

using namespace probe;

namespace {
constexpr uint32_t kFlash = 0x40022000;
constexpr uint32_t kKeyr = kFlash + 0x04, kSr = kFlash + 0x0C, kCr = kFlash + 0x10,
                   kAr = kFlash + 0x14;
constexpr uint32_t kBsy = 1u << 0, kPgerr = 1u << 2, kEop = 1u << 5;
constexpr uint32_t kPg = 1u << 0, kPer = 1u << 1, kStrt = 1u << 6, kLock = 1u << 7;
constexpr uint32_t kCtrl = kSysTick + 0x0, kLoad = kSysTick + 0x4, kVal = kSysTick + 0x8;

// The last page of the 128 KB, far from the probe's code.
constexpr uint32_t kCell = 0x0801FC00;
volatile uint16_t &cell(uint32_t at) {
    return *reinterpret_cast<volatile uint16_t *>(at);
}

// Processor-clock cycles until BSY clears, on SysTick (cleared first: it powers on unknown).
uint32_t busy_cycles() {
    reg(kCtrl) = 0;
    reg(kLoad) = 0x00FFFFFF;
    reg(kVal) = 0;
    reg(kCtrl) = (1u << 2) | 1u;
    while (reg(kSr) & kBsy) {
    }
    const uint32_t cycles = 0x00FFFFFF - reg(kVal);
    reg(kCtrl) = 0;
    return cycles;
}
}  // namespace

int main() {
    print_init();
    text("flash\r\n");
    cell(kCell) = 0x1234;  // no PG: flash keeps its erased 0xFFFF
    line("plain store", cell(kCell));
    line("cr at reset", reg(kCr));

    reg(kKeyr) = 0x45670123;
    reg(kKeyr) = 0xCDEF89AB;
    line("cr unlocked", reg(kCr));

    reg(kCr) = kPg;
    cell(kCell) = 0x1234;
    const uint32_t programming = reg(kSr);
    const uint32_t program_cycles = busy_cycles();
    line("sr programming", programming);
    line("program cycles", program_cycles);
    line("sr programmed", reg(kSr));
    line("programmed", cell(kCell));
    reg(kSr) = kEop;
    cell(kCell) = 0x5678;  // not erased: refused
    line("sr not erased", reg(kSr));
    line("kept", cell(kCell));
    reg(kSr) = kPgerr;
    cell(kCell + 2) = 0xABCD;
    busy_cycles();
    cell(kCell) = 0x0000;  // 0x0000 programs over anything
    busy_cycles();
    line("zeroed", cell(kCell));
    line("next half-word", cell(kCell + 2));
    line("sr after zero", reg(kSr));
    reg(kSr) = kEop;

    reg(kCr) = kPer;
    reg(kAr) = kCell + 0x10;  // anywhere in the page
    reg(kCr) = kPer | kStrt;
    const uint32_t erasing = reg(kCr);
    const uint32_t erase_cycles = busy_cycles();
    line("cr erasing", erasing);
    line("erase ms", (erase_cycles + 4000) / 8000);
    line("cr erased", reg(kCr));
    line("erased", cell(kCell) | (uint32_t{cell(kCell + 2)} << 16));

    reg(kCr) = kLock;
    reg(kCr) = kPg;  // locked: ignored
    line("cr locked", reg(kCr));
    reg(kKeyr) = 0x11111111;  // wrong: locked until reset
    reg(kKeyr) = 0x45670123;
    reg(kKeyr) = 0xCDEF89AB;
    line("cr after a wrong key", reg(kCr));
    flush();
    return 0;
}
