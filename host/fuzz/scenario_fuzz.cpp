// The scenario loader on any bytes: a scenario, or a ScenarioError with the reason. Whatever
// else escapes, and any undefined behaviour on the way, is a fault. The times it accepts are
// converted as the board converts them, so a time the simulation cannot hold is found here.
// The quick JSON reader must hand over nlohmann's events wherever it vouches for the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board/scenario.h"
#include "json_event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (!BothReaders(text).agree())
        std::abort();
    board::Scenario s;
    try {
        s = board::parse_scenario(text, "fuzz");
    } catch (const board::ScenarioError &) {
        return 0;
    }
    board::time_at_or_after(s.duration_s);
    board::time_at_or_after(s.crystal_startup_ms / 1000.0);
    for (const board::Curve *curve : {&s.vane_deg, &s.heel_deg, &s.battery_v}) {
        for (const auto &point : curve->points())
            board::time_at_or_after(point.first);
        curve->at(board::time_at_or_after(s.duration_s / 2));
    }
    for (const board::SerialBurst &burst : s.serial_in)
        board::time_at_or_after(burst.t_s);
    return 0;
}
