// Runs a build of the firmware on a board, from reset, for a stretch of simulated time.
#ifndef BOATSIM_FIRMWARE_RUNNER_H
#define BOATSIM_FIRMWARE_RUNNER_H

#include <string>

#include "board/board.h"

namespace boatsim {

class FirmwareRunner : public board::FirmwareProbe {
public:
    // Runs from reset until `until`. The firmware never returns: the run ends with the time.
    // Throws std::runtime_error when the firmware halts (a handler that never returns).
    virtual void run(vchip::Time until) = 0;
    virtual std::string name() const = 0;
};

// The firmware's sources built for the host, on the virtual chip's host core.
class HostFirmware : public FirmwareRunner {
public:
    explicit HostFirmware(board::Board &board);
    ~HostFirmware() override;
    void run(vchip::Time until) override;
    std::string name() const override { return "host build"; }
    int wind_deg() const override;
    int sail_deg() const override;
    uint32_t moy() const override;

private:
    board::Board &board_;
    bool ran_ = false;
};

}  // namespace boatsim

#endif
