// Which firmware a boatsim runs, as boatsim --version says it: for the host build, a digest of
// the firmware's sources taken when it was built; for an image, the build id its linker wrote
// into it, or else a digest of the whole file.
#ifndef BOATSIM_BUILD_ID_H
#define BOATSIM_BUILD_ID_H

#include <string>

namespace boatsim {

// The SHA-256 of the firmware's sources (their paths and digests), in hex.
const char *host_firmware_sources_id();

// "build id HEX" from the image's GNU build-id note, or "sha256 HEX" of the file. Throws
// std::runtime_error when the file cannot be read.
std::string image_build_id(const std::string &path);

}  // namespace boatsim

#endif
