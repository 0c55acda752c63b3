#include "image_firmware.h"

#include <stdexcept>

namespace boatsim {

namespace {
iss::RunResult run_to_the_end(iss::CortexM3 &core, vchip::Time until) {
    for (;;) {
        const iss::RunResult r = core.run_until(until);
        // Breakpoints belong to a debugger; without one the run goes on through them.
        if (r.reason != iss::StopReason::Breakpoint)
            return r;
    }
}
}  // namespace

ImageFirmware::ImageFirmware(board::Board &board, const std::string &elf_path)
    : path_(elf_path),
      image_(iss::Image::load(elf_path)),
      core_(board.chip(), image_),
      driver_(run_to_the_end),
      wind_address_(global("angleVentVar")),
      sail_address_(global("angleVoileVar")),
      moy_address_(global("moy")) {}

// The loop's globals, where a debugger reads them.
uint32_t ImageFirmware::global(const char *name) const {
    const auto s = image_.symbol(name);
    if (!s)
        throw std::runtime_error(path_ + ": no symbol " + name + " in the image");
    return s->address;
}

void ImageFirmware::run(vchip::Time until) {
    const iss::RunResult r = driver_(core_, until);
    if (!r.ok())
        throw FirmwareFault(r.report);
}

int ImageFirmware::wind_deg() const {
    return static_cast<int>(core_.read_word(wind_address_));
}
int ImageFirmware::sail_deg() const {
    return static_cast<int>(core_.read_word(sail_address_));
}
uint32_t ImageFirmware::moy() const {
    return core_.read_word(moy_address_);
}

std::unique_ptr<FirmwareRunner> make_runner(board::Board &board, const std::string &image_path) {
    if (image_path.empty())
        return std::make_unique<HostFirmware>(board);
    return std::make_unique<ImageFirmware>(board, image_path);
}

}  // namespace boatsim
