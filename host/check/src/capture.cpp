/*
 * Picks a reader by a capture's first four bytes: a zip signature goes to read_sr, anything else
 * to read_vcd.
 */
#include <cerrno>
#include <cstring>
#include <fstream>

#include "check/capture.h"

namespace check {

void read_capture(const std::string &path, CaptureSink &sink) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CaptureError(path + ": cannot be opened: " + std::strerror(errno));
    char magic[4] = {};
    in.read(magic, sizeof magic);
    if (in.gcount() == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0) {
        in.close();
        read_sr(path, sink);
        return;
    }
    // Under four bytes the read fails, and seekg needs that state cleared.
    in.clear();
    in.seekg(0);
    read_vcd(in, path, sink);
}

}  // namespace check
