// Runs a build of the firmware on a board, from reset, for a stretch of simulated time.
#ifndef BOATSIM_FIRMWARE_RUNNER_H
#define BOATSIM_FIRMWARE_RUNNER_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "vchip/host_core.h"

namespace boatsim {

// The firmware stopped for good: a fault, or a handler that never returns. The message is the
// report (what, where, the registers and last accesses where known).
class FirmwareFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class FirmwareRunner : public board::FirmwareProbe {
  public:
    // Runs from reset until `until`, or until request_stop(). The firmware never returns: the
    // run ends with the time. Throws FirmwareFault.
    virtual void run(vchip::Time until) = 0;
    // Ends the run at the next point where the core can stop (called from the chip's events).
    virtual void request_stop() = 0;
    virtual std::string name() const = 0;
    // The firmware's variables that it has no symbol for, for a note; empty when all are there.
    virtual std::string unobserved() const { return {}; }
    // What loading the firmware found that a board would run otherwise, one line each.
    virtual std::vector<std::string> load_warnings() const { return {}; }
    // Whether this is the boat's own firmware, which holds itself to the project's rules (each
    // register at its declared width) as well as to what the silicon does.
    virtual bool own_firmware() const = 0;
};

// The host build, or the image at `image_path` when it is not empty.
std::unique_ptr<FirmwareRunner> make_runner(board::Board &board, const std::string &image_path);

// The firmware's sources built for the host, on the virtual chip's host core.
class HostFirmware : public FirmwareRunner {
  public:
    explicit HostFirmware(board::Board &board);
    ~HostFirmware() override;
    void run(vchip::Time until) override;
    void request_stop() override;
    std::string name() const override { return "host build"; }
    bool own_firmware() const override { return true; }
    std::optional<int> wind_deg() const override;
    std::optional<int> sail_deg() const override;
    std::optional<uint32_t> moy() const override;

  private:
    board::Board &board_;
    std::unique_ptr<vchip::HostCore> core_;  // made by run(): the firmware runs once
};

}  // namespace boatsim

#endif
