#include "vchip/chip.h"

namespace vchip {

namespace {
// splitmix64, the same mixer as the core's power-on pattern, on a stream of its own.
uint64_t mix(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

Chip::Chip(uint64_t seed) {
    uint64_t state = seed ^ 0x5379735469636B00ull;  // not the stream SRAM's pattern takes
    // What the manuals leave unknown at power-on, each where its model says why.
    const uint64_t draw = mix(state);
    systick.power_on(static_cast<uint32_t>(draw), static_cast<uint32_t>(draw >> 32));
    const uint64_t faults = mix(state);
    scb.power_on(static_cast<uint32_t>(faults), static_cast<uint32_t>(faults >> 32));
    usart1.power_on(static_cast<uint16_t>(mix(state)));
    rcc.set_flash(&flash);
    bus.set_clock_gating(&rcc);
    rcc.on_peripheral_reset([this](ClockGate gate) { bus.reset(gate); });
    scb.set_nvic(&nvic);
    map_peripherals();
    map_unmodelled();
    wire_pins();
}

void Chip::system_reset(uint32_t flag) {
    Peripheral *const blocks[] = {&tim1,  &tim2,  &tim3,  &tim4,  &usart1, &spi1,  &spi2,   &adc2,
                                  &gpioa, &gpiob, &gpioc, &gpiod, &iwdg,   &flash, &systick};
    for (Peripheral *p : blocks)
        p->reset();
    for (const auto &block : unmodelled_)
        block->reset();
    rcc.system_reset(flag);  // the clocks back on the HSI, every gate closed
    nvic.reset();            // last: the peripherals reset hold no request
    scb.reset();
    reset_pending_ = true;
    ++system_resets_;
}

void Chip::map_peripherals() {
    using B = ClockGate::Bus;
    bus.map(0x40000000, 0x400, tim2, {B::Apb1, Rcc::kTim2en});
    bus.map(0x40000400, 0x400, tim3, {B::Apb1, Rcc::kTim3en});
    bus.map(0x40000800, 0x400, tim4, {B::Apb1, Rcc::kTim4en});
    bus.map(0x40003800, 0x400, spi2, {B::Apb1, Rcc::kSpi2en});
    bus.map(0x40010800, 0x400, gpioa, {B::Apb2, Rcc::kIopaen});
    bus.map(0x40010C00, 0x400, gpiob, {B::Apb2, Rcc::kIopben});
    bus.map(0x40011000, 0x400, gpioc, {B::Apb2, Rcc::kIopcen});
    bus.map(0x40011400, 0x400, gpiod, {B::Apb2, Rcc::kIopden});
    bus.map(0x40012800, 0x400, adc2, {B::Apb2, Rcc::kAdc2en});
    bus.map(0x40012C00, 0x400, tim1, {B::Apb2, Rcc::kTim1en});
    bus.map(0x40013000, 0x400, spi1, {B::Apb2, Rcc::kSpi1en});
    bus.map(0x40013800, 0x400, usart1, {B::Apb2, Rcc::kUsart1en});
    bus.map(0x40021000, 0x400, rcc);
    bus.map(0x40022000, 0x400, flash);
    bus.map(SystemTimer::kBase, 0x100, systick);
    bus.map(0xE000E100, 0x400, nvic);
    bus.map(0xE000ED00, 0x100, scb);
    bus.map(Iwdg::kBase, 0x400, iwdg);
    bus.map(Dbgmcu::kBase, 0x400, dbgmcu);
}

// The rest of the medium-density line's memory map (RM0008 3.3, table 3, with the STM32F103x8/B
// datasheet's memory map for the blocks this part has): each block there but not modelled. What
// lies between them the chip does not decode, and an access there is no register's.
void Chip::map_unmodelled() {
    struct Block {
        const char *name;
        uint32_t base, size;
    };
    static constexpr Block kBlocks[] = {
        {"RTC", 0x40002800, 0x400},    {"WWDG", 0x40002C00, 0x400},
        {"USART2", 0x40004400, 0x400}, {"USART3", 0x40004800, 0x400},
        {"I2C1", 0x40005400, 0x400},   {"I2C2", 0x40005800, 0x400},
        {"USB", 0x40005C00, 0x400},    {"USB/CAN SRAM", 0x40006000, 0x400},
        {"bxCAN", 0x40006400, 0x400},  {"BKP", 0x40006C00, 0x400},
        {"PWR", 0x40007000, 0x400},    {"AFIO", 0x40010000, 0x400},
        {"EXTI", 0x40010400, 0x400},   {"GPIOE", 0x40011800, 0x400},
        {"ADC1", 0x40012400, 0x400},   {"DMA1", 0x40020000, 0x400},
        {"CRC", 0x40023000, 0x400},
    };
    for (const Block &b : kBlocks) {
        unmodelled_.push_back(
            std::make_unique<UnmodelledBlock>(b.name, b.base, scheduler, findings));
        bus.map(b.base, b.size, *unmodelled_.back());
    }
}

// Alternate-function outputs of the medium-density pinout without remapping, and the inputs that
// the modelled peripherals take from pins.
void Chip::wire_pins() {
    for (int ch = 1; ch <= 4; ++ch) {
        gpioa.attach_alternate(7 + ch, &tim1, ch);  // PA8 to PA11
        gpioa.attach_alternate(ch - 1, &tim2, ch);  // PA0 to PA3
        gpiob.attach_alternate(5 + ch, &tim4, ch);  // PB6 to PB9
    }
    gpioa.attach_alternate(6, &tim3, 1);
    // PA7 is also attached to spi1 below. Gpio::driver_of takes the first attached driver that
    // drives its line, so tim3 goes before spi1 here.
    gpioa.attach_alternate(7, &tim3, 2);
    gpiob.attach_alternate(0, &tim3, 3);
    gpiob.attach_alternate(1, &tim3, 4);
    gpioa.attach_alternate(9, &usart1, 0);  // TX
    gpioa.attach_alternate(5, &spi1, 0);    // SCK
    gpioa.attach_alternate(7, &spi1, 1);    // MOSI
    gpiob.attach_alternate(13, &spi2, 0);
    gpiob.attach_alternate(15, &spi2, 1);
    // Watching comes after attaching, because Gpio::watch notifies only the drivers already
    // attached to the pin.
    gpioa.watch(0, [this](bool level) { tim2.input_changed(1, level); });
    gpioa.watch(1, [this](bool level) { tim2.input_changed(2, level); });
}

}  // namespace vchip
