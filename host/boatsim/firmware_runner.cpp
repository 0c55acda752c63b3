#include "firmware_runner.h"

#include <memory>
#include <stdexcept>

#include "principal.h"
#include "system_stm32f10x.h"
#include "vchip/host_core.h"

int orvanel_main();

namespace boatsim {

namespace {
// The host core lives as long as the run; the firmware's statics start from zero only once per
// process, as the chip's do once per reset.
std::unique_ptr<vchip::HostCore> core;
}  // namespace

HostFirmware::HostFirmware(board::Board &board) : board_(board) {}
HostFirmware::~HostFirmware() {
    core.reset();
}

void HostFirmware::run(vchip::Time until) {
    if (ran_)
        throw std::logic_error("the host build runs once per process, from reset");
    ran_ = true;
    core = std::make_unique<vchip::HostCore>(board_.chip());
    try {
        core->run(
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
    if (core)
        core->end_run();
}

int HostFirmware::wind_deg() const {
    return angleVentVar;
}
int HostFirmware::sail_deg() const {
    return angleVoileVar;
}
uint32_t HostFirmware::moy() const {
    return ::moy;
}

}  // namespace boatsim
