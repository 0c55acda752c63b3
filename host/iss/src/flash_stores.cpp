// The core's stores into flash. Unicorn maps flash read-only, so each store comes here first; the
// chip's flash interface (FPEC) says what it does: nothing, for a plain store, or the programming
// of a half-word. Unicorn makes the store after this hook all the same, so the bytes it overwrites
// are kept and put back before anything can see them: before the next data read of flash (a hook
// on every one), the next block, or the end of the run's chunk. What the FPEC programmed goes in
// after them. A store the rest of its own instruction reads back is the one case left (an STM
// that overlaps itself), which no compiler makes.
#include <cstring>

#include "flash_cells.h"
#include "hooks.h"
#include "iss/cortex_m3.h"

namespace iss {

void CortexM3::flash_store(uint32_t address, unsigned width, uint64_t value) {
    if (!flash_undo_.empty())
        undo_flash_stores();  // an earlier store of the same block has landed by now
    FlashUndo undo{address, std::min(width, 8u), {}};
    undo.size = std::min<unsigned>(undo.size, kFlashBase + kFlashSize - address);
    read_memory(address, undo.bytes.data(), undo.size);
    flash_undo_.push_back(undo);
    uint32_t pc = 0;
    unsigned index = 0, loaded = 0xFF;
    const uint64_t at = access_position(address, true, pc, index, loaded);
    sync(at);
    chip_.flash.store(address, width, static_cast<uint32_t>(value));
    reads_.clear();
    after_access(at);
}

void CortexM3::undo_flash_stores() {
    for (auto it = flash_undo_.rbegin(); it != flash_undo_.rend(); ++it)
        std::memcpy(host_pointer(it->address, it->size), it->bytes.data(), it->size);
    flash_undo_.clear();
    std::vector<std::pair<uint32_t, uint16_t>> programmed;
    programmed.swap(programmed_);
    for (const auto &[address, value] : programmed)
        write_memory(address, &value, 2);
}

}  // namespace iss
