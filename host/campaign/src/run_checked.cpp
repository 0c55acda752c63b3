/*
 * Runs one scenario on a simulated board with a checker attached and gathers the outcome in a
 * RunResult. Standard exceptions do not leave it: their text ends up in `error`.
 */
#include "campaign/run_checked.h"

#include <exception>
#include <memory>

#include "board/board.h"
#include "campaign/checker.h"
#include "firmware_runner.h"

namespace campaign {

RunResult run_checked(const board::Scenario &scenario, const RunOptions &options) {
    RunResult result;
    try {
        board::Board board(scenario, options.seed);
        const std::unique_ptr<boatsim::FirmwareRunner> firmware =
            boatsim::make_runner(board, options.image_path);
        Checker checker(board);
        try {
            firmware->run(board::time_at_or_after(scenario.duration_s));
        } catch (const boatsim::FirmwareFault &e) {
            // Caught here and not by the outer handler, so the checker still finishes and the
            // time, violation and link bytes are reported beside the error.
            result.error = std::string("the firmware stopped: ") + e.what();
        }
        checker.finish();
        result.simulated_s = vchip::to_seconds(board.chip().now());
        result.violation = checker.violation();
        result.link_bytes = checker.link_bytes();
    } catch (const std::exception &e) {
        result.error = e.what();
    }
    return result;
}

}  // namespace campaign
