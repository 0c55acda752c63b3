// The host's register types. A register block of the device header is laid over a window of host
// memory that stands for the chip's address space; each register works out its physical address
// from its place in that window and hands every read and write, with its width, to the core that
// runs the firmware on the virtual chip. The bytes of the window themselves are never used.
#ifndef VCHIP_REGISTER_H
#define VCHIP_REGISTER_H

#include <cstdint>

namespace vchip {

uint32_t host_read(uint32_t address, unsigned width);
void host_write(uint32_t address, unsigned width, uint32_t value);

constexpr uint32_t kPeripheralWindowBase = 0x40000000;
constexpr uint32_t kPeripheralWindowSize = 0x30000;
constexpr uint32_t kCoreWindowBase = 0xE000E000;
constexpr uint32_t kCoreWindowSize = 0x1000;
extern unsigned char peripheral_window[kPeripheralWindowSize];
extern unsigned char core_window[kCoreWindowSize];

inline void *host_window(uint32_t address) {
    if (address >= kCoreWindowBase)
        return core_window + (address - kCoreWindowBase);
    return peripheral_window + (address - kPeripheralWindowBase);
}

inline uint32_t physical_address(const void *where) {
    const auto *p = static_cast<const unsigned char *>(where);
    if (p >= core_window && p < core_window + kCoreWindowSize) {
        return kCoreWindowBase + static_cast<uint32_t>(p - core_window);
    }
    return kPeripheralWindowBase + static_cast<uint32_t>(p - peripheral_window);
}

template <typename T>
class Register {
  public:
    operator T() const { return static_cast<T>(host_read(physical_address(this), sizeof(T))); }
    Register &operator=(T value) {
        host_write(physical_address(this), sizeof(T), value);
        return *this;
    }
    Register &operator=(const Register &other) { return *this = static_cast<T>(other); }
    // Read-modify-write, as the compiled code does on the chip: one read, then one write.
    Register &operator|=(T bits) { return *this = static_cast<T>(static_cast<T>(*this) | bits); }
    Register &operator&=(T bits) { return *this = static_cast<T>(static_cast<T>(*this) & bits); }
    Register &operator^=(T bits) { return *this = static_cast<T>(static_cast<T>(*this) ^ bits); }

  private:
    T placeholder_;  // gives the register its size and alignment in the block
};

}  // namespace vchip

using Reg8 = vchip::Register<uint8_t>;
using Reg16 = vchip::Register<uint16_t>;
using Reg32 = vchip::Register<uint32_t>;
#define DEVICE_BLOCK(type, address) (static_cast<type *>(::vchip::host_window(address)))

#endif
