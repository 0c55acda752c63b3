/*
 * Runs a firmware image on the simulated core and reads the loop's globals out of its memory. The
 * constructor loads the image, looks up three symbols and builds the core over the board's chip;
 * run() then hands that core to the driver, which is run_to_the_end unless set_driver() put in
 * another. The observers read through word_at() and give nothing when the image lacks the symbol.
 */
#include "image_firmware.h"

#include <stdexcept>
#include <utility>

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

std::optional<uint32_t> address_of(const iss::Image &image, const char *name) {
    const auto s = image.symbol(name);
    return s ? std::optional<uint32_t>(s->address) : std::nullopt;
}
}  // namespace

ImageFirmware::ImageFirmware(board::Board &board, const std::string &elf_path)
    : path_(elf_path),
      image_(iss::Image::load(elf_path)),
      driver_(run_to_the_end),
      // The loop's globals, where a debugger reads them.
      wind_address_(address_of(image_, "angleVentVar")),
      sail_address_(address_of(image_, "angleVoileVar")),
      moy_address_(address_of(image_, "moy")) {
    // The core is built here and not in the initializer list so that its runtime_error can be
    // given the image's path in front.
    try {
        core_ = std::make_unique<iss::CortexM3>(
            board.chip(), image_,
            iss::PowerOn{board.scenario().sram_random_at_reset, board.seed()});
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(path_ + ": " + e.what());
    }
}

void ImageFirmware::run(vchip::Time until) {
    // Whichever driver ran the core, a result that is not ok leaves as a FirmwareFault carrying
    // its report.
    const iss::RunResult r = driver_(*core_, until);
    if (!r.ok())
        throw FirmwareFault(r.report);
}

// Reads the core's memory anew at each call, so the value is that of the moment.
std::optional<uint32_t> ImageFirmware::word_at(std::optional<uint32_t> address) const {
    return address ? std::optional<uint32_t>(core_->read_word(*address)) : std::nullopt;
}

std::optional<int> ImageFirmware::wind_deg() const {
    const auto w = word_at(wind_address_);
    // The word comes back unsigned and the cast restores its sign: 0xFFFFFFFF reads as -1.
    return w ? std::optional<int>(static_cast<int>(*w)) : std::nullopt;
}
std::optional<int> ImageFirmware::sail_deg() const {
    const auto w = word_at(sail_address_);
    return w ? std::optional<int>(static_cast<int>(*w)) : std::nullopt;
}
std::optional<uint32_t> ImageFirmware::moy() const {
    return word_at(moy_address_);
}

std::vector<std::string> ImageFirmware::load_warnings() const {
    std::vector<std::string> out;
    for (const std::string &w : core_->load_warnings())
        out.push_back(path_ + ": " + w);
    return out;
}

// The boat's image is known by its main loop's globals, all three: an image of other hands
// seldom has them, and one built from these sources always does.
bool ImageFirmware::own_firmware() const {
    return wind_address_ && sail_address_ && moy_address_;
}

std::string ImageFirmware::unobserved() const {
    const std::pair<const char *, const std::optional<uint32_t> &> globals[] = {
        {"angleVentVar", wind_address_}, {"angleVoileVar", sail_address_}, {"moy", moy_address_}};
    std::string missing;
    for (const auto &[name, address] : globals) {
        // An image with only "moy" gives "angleVentVar, angleVoileVar"; one with all three gives
        // an empty string.
        if (!address)
            missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    return missing;
}

std::unique_ptr<FirmwareRunner> make_runner(board::Board &board, const std::string &image_path) {
    if (image_path.empty())
        return std::make_unique<HostFirmware>(board);
    return std::make_unique<ImageFirmware>(board, image_path);
}

}  // namespace boatsim
