// The flash array as the chip's flash interface reaches it through the core.
#ifndef ISS_FLASH_CELLS_H
#define ISS_FLASH_CELLS_H

#include <vector>

#include "iss/cortex_m3.h"
#include "vchip/flash.h"

namespace iss {

// The flash array as the FPEC sees it: the core's flash, with what is to be programmed held back
// until Unicorn's own store has been undone.
class CortexM3::FlashCells : public vchip::FlashArray {
  public:
    explicit FlashCells(CortexM3 &core) : core_(core) {}
    uint16_t halfword(uint32_t offset) const override {
        uint16_t value = 0xFFFF;
        core_.read_memory(kFlashBase + offset, &value, 2);
        return value;
    }
    void program(uint32_t offset, uint16_t value) override {
        core_.programmed_.push_back({kFlashBase + offset, value});
    }
    void erase(uint32_t offset, uint32_t size) override {
        core_.undo_flash_stores();
        std::vector<uint8_t> erased(size, 0xFF);
        core_.write_memory(kFlashBase + offset, erased.data(), size);
    }

  private:
    CortexM3 &core_;
};

}  // namespace iss

#endif
