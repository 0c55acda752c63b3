// Unicorn's callbacks: plain functions that hand each event to the core that installed them.
#ifndef ISS_HOOKS_H
#define ISS_HOOKS_H

#include <unicorn/unicorn.h>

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
    static void block(uc_engine *, uint64_t address, uint32_t size, void *user) {
        core(user).on_block(uint32_t(address), size);
    }
    static void code(uc_engine *, uint64_t address, uint32_t, void *user) {
        core(user).on_breakpoint(uint32_t(address));
    }
    static void operand_timed(uc_engine *, uint64_t address, uint32_t, void *user) {
        core(user).on_operand_timed(uint32_t(address));
    }
    static void step(uc_engine *, uint64_t address, uint32_t, void *user) {
        core(user).on_step(uint32_t(address));
    }
    static void interrupt(uc_engine *, uint32_t number, void *user) {
        core(user).on_interrupt(number);
    }
    static bool invalid(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                        void *user) {
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        core(user).on_invalid_memory(uint32_t(address), size, write, fetch);
        return false;  // the access fails and the run stops with Unicorn's error
    }
};

}  // namespace iss

#endif
