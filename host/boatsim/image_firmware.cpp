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

uint32_t symbol_address(const iss::Image &image, const char *name, const std::string &who) {
    const auto s = image.symbol(name);
    if (!s)
        throw std::runtime_error(who + ": no symbol " + name + " in the image");
    return s->address;
}

ImageFirmware::ImageFirmware(board::Board &board, const std::string &elf_path)
    : path_(elf_path),
      image_(iss::Image::load(elf_path)),
      core_(board.chip(), image_, {board.scenario().sram_random_at_reset, board.seed()}),
      driver_(run_to_the_end),
      // The loop's globals, where a debugger reads them.
      wind_address_(symbol_address(image_, "angleVentVar", path_)),
      sail_address_(symbol_address(image_, "angleVoileVar", path_)),
      moy_address_(symbol_address(image_, "moy", path_)) {}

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
