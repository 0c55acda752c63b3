// The live view's page, built into boatsim from page.html (cmake/embed_file.cmake).
#ifndef BOATSIM_LIVE_PAGE_H
#define BOATSIM_LIVE_PAGE_H

#include <cstddef>
#include <string>

extern const unsigned char kLivePage[];
extern const std::size_t kLivePage_size;

namespace boatsim::live {
inline std::string page() {
    return std::string(reinterpret_cast<const char *>(kLivePage), kLivePage_size);
}
}  // namespace boatsim::live

#endif
