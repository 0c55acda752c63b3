// The face a model shows to the bus: registers by offset, with the widths they accept.
#ifndef VCHIP_PERIPHERAL_H
#define VCHIP_PERIPHERAL_H

#include <cstdint>

#include "vchip/time.h"

namespace vchip {

// Widths a register accepts, as a mask: one bit per access size.
constexpr uint8_t kByte = 1u << 0;
constexpr uint8_t kHalf = 1u << 1;
constexpr uint8_t kWord = 1u << 2;
constexpr uint8_t width_bit(unsigned width) {
    return static_cast<uint8_t>(width == 1 ? kByte : width == 2 ? kHalf : width == 4 ? kWord : 0);
}

constexpr Time kAtNextEvent = kNever - 1;

class Peripheral {
  public:
    virtual ~Peripheral() = default;
    virtual const char *name() const = 0;

    // Widths the register that starts at `offset` is declared at, as the device header declares
    // it; 0 where no register is. The bus works out from these the widths the silicon takes.
    virtual uint8_t register_widths(uint32_t offset) const = 0;
    // Called for offsets that hold a register, at 1, 2 or 4 bytes whatever the register's own
    // width (the bus has made a finding of a wrong one). A model must stay within its own state
    // for every such call: a write to a read-only register is ignored, a read of a write-only one
    // answers 0, and bytes an access reaches past a register's end are dropped or read as 0.
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;

    // The earliest time at which a read of `offset` could answer differently, with no access in
    // between, as the queue stands: a polling core asks again after every event, since one may
    // bring the change nearer. kNever: only an access can change it; kAtNextEvent: whenever the
    // queue next fires.
    virtual Time next_change(uint32_t offset) const;

    // The peripheral's reset line (RCC APBxRSTR): every register back to its reset value and
    // whatever the model had under way stopped. Blocks without such a line keep the default.
    virtual void reset() {}
};

// Register tables of the 16-bit blocks (TIM, USART, SPI): one half-word every four bytes.
constexpr uint8_t half_word_every_four(uint32_t offset, uint32_t last_offset) {
    return (offset % 4 == 0 && offset <= last_offset) ? kHalf : 0;
}
constexpr uint8_t word_every_four(uint32_t offset, uint32_t last_offset) {
    return (offset % 4 == 0 && offset <= last_offset) ? kWord : 0;
}

}  // namespace vchip

#endif
