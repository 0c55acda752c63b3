// The very image that would be flashed, run instruction by instruction on the Cortex-M3
// simulator over the board's chip.
#ifndef BOATSIM_IMAGE_FIRMWARE_H
#define BOATSIM_IMAGE_FIRMWARE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "firmware_runner.h"
#include "iss/cortex_m3.h"
#include "iss/image.h"

namespace boatsim {

// Any image for this chip runs; the loop's globals are read where the image has their symbols.
class ImageFirmware : public FirmwareRunner {
  public:
    // Throws std::runtime_error, the message starting with the path, when the file is no image
    // for this chip.
    ImageFirmware(board::Board &board, const std::string &elf_path);
    void run(vchip::Time until) override;
    void request_stop() override { core_->request_stop(); }
    std::string name() const override { return "image " + path_; }
    std::optional<int> wind_deg() const override;
    std::optional<int> sail_deg() const override;
    std::optional<uint32_t> moy() const override;
    std::string unobserved() const override;
    std::vector<std::string> load_warnings() const override;
    bool own_firmware() const override;

    iss::CortexM3 &core() { return *core_; }
    // Who drives the core during run(): by default it runs to the end; a debugger server takes
    // over here. Returns the result that ended the run.
    using Driver = std::function<iss::RunResult(iss::CortexM3 &core, vchip::Time until)>;
    void set_driver(Driver driver) { driver_ = std::move(driver); }

  private:
    std::optional<uint32_t> word_at(std::optional<uint32_t> address) const;

    std::string path_;
    iss::Image image_;
    std::unique_ptr<iss::CortexM3> core_;
    Driver driver_;
    std::optional<uint32_t> wind_address_, sail_address_, moy_address_;
};

}  // namespace boatsim

#endif
