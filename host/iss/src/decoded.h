// The loads and stores of each translated block, so that an access to the bus can be placed at
// its own instruction: Unicorn tells only the block.
#ifndef ISS_DECODED_H
#define ISS_DECODED_H

#include <unordered_map>
#include <vector>

#include "iss/cortex_m3.h"
#include "thumb.h"

namespace iss {

// Looked up by the index a flash block's BlockInfo keeps (by address for code elsewhere), not
// hashed on every access; an index is checked against the block it was made for, so clearing
// the lot leaves no stale one in use.
struct CortexM3::Decoded {
    struct Block {
        uint32_t address = 0;
        uint32_t size = 0;
        std::vector<MemoryOp> ops;
    };
    std::vector<Block> blocks;
    std::unordered_map<uint32_t, uint32_t> elsewhere;  // outside flash: address to 1 + index

    void clear() {
        blocks.clear();
        elsewhere.clear();
    }
};

}  // namespace iss

#endif
