// The trace: one CSV row per sample of what the scenario, the firmware and the pins show.
#ifndef BOATSIM_TRACE_CSV_H
#define BOATSIM_TRACE_CSV_H

#include <string>

#include "board/board.h"

namespace boatsim {

extern const char kTraceHeader[];
// What a world run adds after those columns.
extern const char kWorldTraceColumns[];

// One row, without its line end, in the header's column order.
std::string trace_row(const board::Observation &o);

}  // namespace boatsim

#endif
