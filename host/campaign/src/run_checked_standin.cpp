// Stand-in until the checker lands: runs the scenario and checks nothing.
#include <memory>

#include "board/board.h"
#include "board/serial_peer.h"
#include "campaign/run_checked.h"
#include "firmware_runner.h"

namespace campaign {

RunResult run_checked(const board::Scenario &scenario, const RunOptions &options) {
    RunResult result;
    try {
        board::Board board(scenario, options.seed);
        // Registered before the run, so that bytes sent from the start are collected. The callback
        // writes straight into `result`, which outlives the board.
        board.peer().on_receive(
            [&](const board::PeerByte &b) { result.link_bytes.push_back(char(b.byte)); });
        const auto firmware = boatsim::make_runner(board, options.image_path);
        const vchip::Time until = board::time_at_or_after(scenario.duration_s);
        firmware->run(until);
        result.simulated_s = static_cast<double>(board.chip().now()) / vchip::kS;
    } catch (const std::exception &e) {
        // An exception skips the line that sets `simulated_s`, but the link bytes received until
        // then stay in the result.
        result.error = e.what();
    }
    return result;
}

}  // namespace campaign
