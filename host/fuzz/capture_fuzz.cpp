// boatsim check on any bytes: the capture readers (a VCD, or a sigrok session file when the
// bytes start as a zip does) and everything they feed, the decoders and the judge. A report, or a
// CaptureError or MapError with the reason; whatever else escapes, and any undefined behaviour on
// the way, is a fault. The bytes go through a file, as the readers take a capture's path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check/bench_check.h"
#include "check/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/fuzz_capture_" + std::to_string(getpid());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    check::CheckOptions options;
    options.battery_v = 12.0;
    try {
        check::check_capture(path, options);
    } catch (const check::CaptureError &) {
    } catch (const check::MapError &) {
    }
    return 0;
}
