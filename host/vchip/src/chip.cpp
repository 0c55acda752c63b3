#include "vchip/chip.h"

namespace vchip {

Chip::Chip() {
    rcc.set_flash(&flash);
    bus.set_clock_gating(&rcc);
    rcc.on_peripheral_reset([this](ClockGate gate) { bus.reset(gate); });
    scb.set_nvic(&nvic);
    map_peripherals();
    wire_pins();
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
    gpioa.attach_alternate(7, &tim3, 2);
    gpiob.attach_alternate(0, &tim3, 3);
    gpiob.attach_alternate(1, &tim3, 4);
    gpioa.attach_alternate(9, &usart1, 0);  // TX
    gpioa.attach_alternate(5, &spi1, 0);    // SCK
    gpioa.attach_alternate(7, &spi1, 1);    // MOSI
    gpiob.attach_alternate(13, &spi2, 0);
    gpiob.attach_alternate(15, &spi2, 1);
    gpioa.watch(0, [this](bool level) { tim2.input_changed(1, level); });
    gpioa.watch(1, [this](bool level) { tim2.input_changed(2, level); });
}

}  // namespace vchip
