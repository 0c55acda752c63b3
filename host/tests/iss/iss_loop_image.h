// The smallest program a core can run for ever: a vector table, then a counting loop. For tests
// and fuzz targets that need a core but not the firmware.
#ifndef ORVANEL_TESTS_ISS_LOOP_IMAGE_H
#define ORVANEL_TESTS_ISS_LOOP_IMAGE_H

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "iss/cortex_m3.h"
#include "iss/image.h"

// Vector table (SP, reset) then, at 0x08000040: movs r0, #0; 1: adds r0, #1; b 1b.
inline iss::Image loop_image() {
    std::vector<uint8_t> flash(0x48, 0);
    const uint32_t words[] = {0x20005000, 0x08000041};
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b)
            flash[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    const uint8_t code[] = {0x00, 0x20, 0x01, 0x30, 0xFD, 0xE7};
    std::copy(std::begin(code), std::end(code), flash.begin() + 0x40);
    return iss::Image::from_bytes(iss::CortexM3::kFlashBase, flash);
}

#endif
