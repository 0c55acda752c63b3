// The simulator's ELF loader on any bytes, as `boatsim --image` meets them: an image that the
// core then takes or refuses, or a std::runtime_error with the reason; nothing else.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "iss/cortex_m3.h"
#include "iss/image.h"
#include "vchip/chip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        const iss::Image image = iss::Image::parse({data, data + size}, "fuzz.elf");
        for (const auto &[name, symbol] : image.symbols())
            image.symbol_at(symbol.address);
        vchip::Chip chip;
        iss::CortexM3 core(chip, image);
        core.stack_high_water();
    } catch (const std::runtime_error &) {
    }
    return 0;
}
