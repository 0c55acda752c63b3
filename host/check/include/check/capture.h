// A logic analyser's recording, read as a stream of level changes so that memory stays flat
// however long it is: a sigrok session file (.sr, a zip of metadata and raw sample chunks) or a
// value change dump (VCD), as analysers and simulators export them.
#ifndef CHECK_CAPTURE_H
#define CHECK_CAPTURE_H

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace check {

// A capture that cannot be read: the message names the file and the place in it.
class CaptureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr size_t kMostChannels = 64;

struct CaptureHeader {
    std::vector<std::string> channels;  // channel k is bit k of the levels
    uint64_t rate_hz = 0;               // samples a second: the time resolution
};

// What a reader hands on, in order: the header, the levels at sample 0 and after each sample at
// which any channel changed, and the capture's length in samples.
class CaptureSink {
  public:
    virtual ~CaptureSink() = default;
    virtual void header(const CaptureHeader &h) = 0;
    virtual void levels(uint64_t sample, uint64_t levels) = 0;
    virtual void end(uint64_t samples) = 0;
};

// A VCD from `in`; `name` is for the messages. Only one-bit wires are channels.
void read_vcd(std::istream &in, const std::string &name, CaptureSink &sink);
// A sigrok session file.
void read_sr(const std::string &path, CaptureSink &sink);
// Either, told apart by the content: a zip is a session file.
void read_capture(const std::string &path, CaptureSink &sink);

}  // namespace check

#endif
