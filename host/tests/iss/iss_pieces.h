// Hand-assembled Thumb pieces for the core's tests (arm-none-eabi-as -mcpu=cortex-m3, the source
// beside each where they are used), placed at flash addresses behind a vector table.
#ifndef ORVANEL_TESTS_ISS_PIECES_H
#define ORVANEL_TESTS_ISS_PIECES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "iss/image.h"
#include "vchip/chip.h"

namespace pieces {

constexpr uint32_t kCode = 0x08000100;     // the reset vector's target
constexpr uint32_t kDefault = 0x080000F0;  // "b ." for every vector not given
constexpr uint32_t kData = 0x20000600;     // in the stack's area, above its bottom
constexpr uint32_t kStackTop = 0x20000800;
constexpr uint32_t kFlashAcr = 0x40022000;
constexpr uint16_t kBranchToSelf = 0xE7FE;

// An image of half-words placed at flash addresses, behind a vector table whose interrupt lines
// (and system exceptions, by their negative numbers: -10 for UsageFault) go to the handlers given.
inline iss::Image program(const std::map<uint32_t, std::vector<uint16_t>> &pieces,
                          const std::map<int, uint32_t> &handlers = {}) {
    size_t size = 0x400;
    for (const auto &[at, halfwords] : pieces)
        size = std::max<size_t>(size, at - 0x08000000 + 2 * halfwords.size());
    std::vector<uint8_t> bytes(size, 0xFF);
    auto word = [&bytes](uint32_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); };
    for (unsigned v = 2; v < 16 + 43; ++v)
        word(4 * v, kDefault | 1);
    word(0, kStackTop);
    word(4, kCode | 1);
    for (const auto &[line, handler] : handlers)
        word(static_cast<uint32_t>(4 * (16 + line)), handler | 1);
    std::memcpy(&bytes[kDefault - 0x08000000], &kBranchToSelf, 2);
    for (const auto &[at, halfwords] : pieces)
        std::memcpy(&bytes[at - 0x08000000], halfwords.data(), 2 * halfwords.size());
    return iss::Image::from_bytes(
        0x08000000, std::move(bytes),
        {{"_sstack", {kStackTop - 0x400, 0}}, {"_estack", {kStackTop, 0}}});
}

// Enables `line` and raises a request on it at `at` that comes and goes (the NVIC keeps it
// pending); the event lasts as long as what is returned.
inline std::unique_ptr<vchip::Event> request_at(vchip::Chip &chip, int line, vchip::Time at) {
    chip.bus.write(0xE000E100 + 4 * static_cast<uint32_t>(line / 32), 4, 1u << (line % 32));
    auto request = std::make_unique<vchip::Event>(chip.scheduler, [&chip, line] {
        chip.nvic.set_level(line, true);
        chip.nvic.set_level(line, false);
    });
    request->schedule_at(at);
    return request;
}

}  // namespace pieces

#endif
