// The scenario's "world" object, read and checked: each error names the file, the place and what
// was expected.
#ifndef BOARD_SCENARIO_WORLD_H
#define BOARD_SCENARIO_WORLD_H

#include <nlohmann/json.hpp>
#include <string>

#include "board/scenario.h"

namespace board {

WorldSetup read_world(const nlohmann::json &value, const std::string &source);

}  // namespace board

#endif
