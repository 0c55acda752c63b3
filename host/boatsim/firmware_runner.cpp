#include "firmware_runner.h"

#include <memory>
#include <stdexcept>

#include "principal.h"
#include "system_stm32f10x.h"
#include "vchip/host_core.h"

int orvanel_main();

namespace boatsim {

HostFirmware::HostFirmware(board::Board &board) : board_(board) {}
HostFirmware::~HostFirmware() = default;

void HostFirmware::run(vchip::Time until) {
    // The firmware's statics start from zero only once, as the chip's do once per reset.
    if (core_)
        throw std::logic_error("the host build runs once, from reset");
    core_ = std::make_unique<vchip::HostCore>(board_.chip());
    try {
        core_->run(
            [] {  // what the reset handler does
                SystemInit();
                orvanel_main();
            },
            until);
    } catch (const vchip::FirmwareHalted &halted) {
        throw FirmwareFault(halted.why);
    }
}

void HostFirmware::request_stop() {
    if (core_)
        core_->end_run();
}

std::optional<int> HostFirmware::wind_deg() const {
    return angleVentVar;
}
std::optional<int> HostFirmware::sail_deg() const {
    return angleVoileVar;
}
std::optional<uint32_t> HostFirmware::moy() const {
    return ::moy;
}

}  // namespace boatsim
