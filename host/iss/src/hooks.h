// Unicorn's callbacks: plain functions that hand each event to the core that installed them.
#ifndef ISS_HOOKS_H
#define ISS_HOOKS_H

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "iss/cortex_m3.h"
#include "vchip/bus.h"

namespace iss {

struct CortexM3::Hooks {
    static CortexM3 &core(void *user) { return *static_cast<CortexM3 *>(user); }

    static uint64_t peripheral_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
        return core(user).mmio_read(vchip::Bus::kPeripheralBase + uint32_t(offset), size);
    }
    static void peripheral_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                                 void *user) {
        core(user).mmio_write(vchip::Bus::kPeripheralBase + uint32_t(offset), size,
                              uint32_t(value));
    }
    static uint64_t core_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
        return core(user).mmio_read(vchip::Bus::kCoreBase + uint32_t(offset), size);
    }
    static void core_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                           void *user) {
        core(user).mmio_write(vchip::Bus::kCoreBase + uint32_t(offset), size, uint32_t(value));
    }
    static uint64_t debug_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
        return core(user).mmio_read(vchip::Bus::kDebugBase + uint32_t(offset), size);
    }
    static void debug_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                            void *user) {
        core(user).mmio_write(vchip::Bus::kDebugBase + uint32_t(offset), size, uint32_t(value));
    }
    // SRAM, served here while no code runs from it: Unicorn 2.0.1 sends every store to RAM it
    // maps through its check for translated code there (its dirty tracking is left out, so the
    // check never switches off), which allocates and frees a tree per store; this costs less.
    // Accesses are of 1, 2 or 4 bytes, each copied at its own width so that no call is made.
    // Each run of pages served here has its window, which says where it starts; the accesses are
    // counted by page, to choose the pages better mapped as RAM (see place_sram).
    static uint64_t sram_read(uc_engine *, uint64_t offset, unsigned size, void *window) {
        const SramWindow &w = *static_cast<const SramWindow *>(window);
        const uint64_t at = w.first * kSramPage + offset;
        ++w.core->sram_counts_[at / kSramPage][0];
        const uint8_t *from = w.core->sram_.get() + at;
        switch (size) {
            case 4:
                return load<uint32_t>(from);
            case 2:
                return load<uint16_t>(from);
            case 1:
                return load<uint8_t>(from);
            default: {
                uint64_t v = 0;
                std::memcpy(&v, from, std::min<size_t>(size, sizeof v));
                return v;
            }
        }
    }
    static void sram_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                           void *window) {
        const SramWindow &w = *static_cast<const SramWindow *>(window);
        const uint64_t at = w.first * kSramPage + offset;
        ++w.core->sram_counts_[at / kSramPage][1];
        uint8_t *to = w.core->sram_.get() + at;
        switch (size) {
            case 4:
                store(to, static_cast<uint32_t>(value));
                break;
            case 2:
                store(to, static_cast<uint16_t>(value));
                break;
            case 1:
                store(to, static_cast<uint8_t>(value));
                break;
            default:
                std::memcpy(to, &value, std::min<size_t>(size, sizeof value));
                break;
        }
    }
    template <typename T>
    static T load(const uint8_t *at) {
        T v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    template <typename T>
    static void store(uint8_t *at, T v) {
        std::memcpy(at, &v, sizeof v);
    }
    static void flash_read(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *user) {
        CortexM3 &c = core(user);
        if (!c.flash_undo_.empty())
            c.undo_flash_stores();
    }
    static void block(uc_engine *, uint64_t address, uint32_t size, void *user) {
        core(user).on_block(uint32_t(address), size);
    }
    static void code(uc_engine *, uint64_t address, uint32_t, void *user) {
        core(user).on_breakpoint(uint32_t(address));
    }
    static void operand_timed(uc_engine *, uint64_t address, uint32_t, void *user) {
        core(user).on_operand_timed(uint32_t(address));
    }
    static void cut(uc_engine *, uint64_t address, uint32_t, void *user) {
        core(user).on_cut(uint32_t(address));
    }
    static void step(uc_engine *, uint64_t address, uint32_t, void *user) {
        core(user).on_step(uint32_t(address));
    }
    static void interrupt(uc_engine *, uint32_t number, void *user) {
        core(user).on_interrupt(number);
    }
    static bool invalid(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                        void *user) {
        // A store into flash, which Unicorn maps read-only: the FPEC's to answer. Unicorn then
        // makes the store all the same; the core puts back what was there before anything reads.
        if (type == UC_MEM_WRITE_PROT && address - kFlashBase < kFlashSize) {
            core(user).flash_store(uint32_t(address), unsigned(size), uint64_t(value));
            return true;
        }
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        core(user).on_invalid_memory(uint32_t(address), size, write, fetch);
        return false;  // the access fails and the run stops with Unicorn's error
    }
};

}  // namespace iss

#endif
