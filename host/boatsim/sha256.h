// SHA-256, for an image's id where it carries no build id of its own.
#ifndef BOATSIM_SHA256_H
#define BOATSIM_SHA256_H

#include <string>

namespace boatsim {

// The digest of `bytes` in lower-case hex, 64 digits.
std::string sha256_hex(const std::string &bytes);

}  // namespace boatsim

#endif
