// The loads and stores of each translated block, so that an access to the bus can be placed at
// its own instruction: Unicorn tells only the block.
#ifndef ISS_DECODED_H
#define ISS_DECODED_H

#include <unordered_map>
#include <vector>

#include "iss/cortex_m3.h"
#include "thumb.h"

namespace iss {

struct CortexM3::Decoded {
    struct Block {
        uint32_t size = 0;
        std::vector<MemoryOp> ops;
    };
    std::unordered_map<uint32_t, Block> blocks;
};

}  // namespace iss

#endif
