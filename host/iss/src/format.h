// Small text helpers for reports.
#ifndef ISS_FORMAT_H
#define ISS_FORMAT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace iss {

inline std::string hex(uint32_t value, int digits = 8) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace iss

#endif
