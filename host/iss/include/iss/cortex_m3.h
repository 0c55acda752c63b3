// The image's own instructions, run one by one on a Cortex-M3 core (Unicorn underneath) over the
// virtual chip. Flash and SRAM are the core's own memories; every access to the peripheral and
// system-control windows goes to the chip's bus with its width. Time passes by instructions at the
// core clock, the core takes the NVIC model's interrupts itself (Unicorn has no NVIC), and a poll
// whose answer cannot change before the next event skips ahead to that event.
//
// Runs are cut into chunks that end at the next event, at breakpoints and at stop requests, so
// that a debugger can drive the core between chunks.
#ifndef ISS_CORTEX_M3_H
#define ISS_CORTEX_M3_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iss/image.h"
#include "vchip/chip.h"

struct uc_struct;

namespace iss {

enum class FaultKind {
    UndefinedInstruction,  // also an instruction of another core (DSP on this M3)
    UnmappedAccess,        // load, store or fetch where nothing is
    NonThumbBranch,        // an interworking branch to an even address
    StackOverflow,         // the stack pointer below the bottom of the stack
    DefaultHandler,        // an entry into a handler that loops for ever
    Unsupported,           // something this core does not model (SVC, PSP, ...)
};
const char *to_string(FaultKind kind);

enum class StopReason {
    ReachedTime,    // run_until got to its time
    Stepped,        // step_instruction ran one instruction
    Breakpoint,     // the next instruction is at a breakpoint and has not run
    StopRequested,  // request_stop() was seen between chunks
    Fault,          // the run is over: see the report
};

struct RunResult {
    StopReason reason = StopReason::ReachedTime;
    FaultKind fault = FaultKind::Unsupported;  // meaningful for StopReason::Fault only
    std::string report;                        // for a fault: what, where, registers, accesses
    uint32_t pc = 0;

    bool ok() const { return reason != StopReason::Fault; }
};

// In GDB's order for the first sixteen.
// clang-format off
enum class Reg {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, Sp, Lr, Pc,
    Xpsr, Msp, Psp, Primask, Basepri, Faultmask, Control,
};
// clang-format on

struct Statistics {
    uint64_t instructions = 0;
    uint64_t handler_instructions = 0;  // of those, inside interrupt handlers
    uint64_t interrupts = 0;
    uint64_t longest_handler_instructions = 0;
    vchip::Time longest_handler_time = 0;
    int longest_handler_line = -1;
    uint64_t fast_forwards = 0;  // polls and WFIs that skipped ahead
};

// One access of the core to the chip's bus, kept for fault reports.
struct BusAccess {
    vchip::Time time = 0;
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t width = 0;
    bool write = false;
};

class CortexM3 {
  public:
    static constexpr uint32_t kFlashBase = 0x08000000;
    static constexpr uint32_t kFlashSize = 128 * 1024;
    static constexpr uint32_t kSramBase = 0x20000000;
    static constexpr uint32_t kSramSize = 20 * 1024;
    static constexpr unsigned kEntryCycles = 12;  // exception entry on this core

    // Loads the image into the core's memories and resets. Throws std::runtime_error when the
    // image does not fit the chip's memories or Unicorn refuses the set-up.
    CortexM3(vchip::Chip &chip, const Image &image);
    ~CortexM3();
    CortexM3(const CortexM3 &) = delete;
    CortexM3 &operator=(const CortexM3 &) = delete;

    // Power-on reset of the core (not of the chip's peripherals): memories reloaded, the stack
    // painted, SP and PC from the first two words of the vector table at the flash base.
    void reset();

    // Runs until the core's time reaches `until` (a block past it at most), a breakpoint, a stop
    // request or a fault. After a fault every further run returns the same fault until reset().
    RunResult run_until(vchip::Time until);
    // Runs exactly one instruction; a pending interrupt is entered first, as the core would.
    RunResult step_instruction();
    void set_breakpoint(uint32_t address);
    void clear_breakpoint(uint32_t address);
    bool has_breakpoint(uint32_t address) const { return breakpoints_.count(address & ~1u) != 0; }
    // Safe from another thread or a signal handler: the run stops at the next chunk boundary.
    void request_stop() { stop_requested_ = true; }

    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t value);
    // The core's flash and SRAM only (peripheral reads have side effects); false where none is.
    bool read_memory(uint32_t address, void *out, size_t length) const;
    bool write_memory(uint32_t address, const void *data, size_t length);
    uint32_t read_word(uint32_t address) const;  // 0 where no memory is

    const Image &image() const { return image_; }
    std::optional<Symbol> symbol(const std::string &name) const { return image_.symbol(name); }
    Statistics statistics() const;
    vchip::Time now() const;
    // The interrupt line whose handler runs now (the innermost one), or -1 in thread mode.
    int active_line() const { return active_.empty() ? -1 : active_.back().line; }
    // Deepest use of the stack since reset, from the paint left untouched; 0 without stack symbols.
    uint32_t stack_high_water() const;
    const std::optional<RunResult> &fault() const { return fault_; }

    // Measurement hooks; a run that installs none pays nothing for them.
    // Called as the code at `address` in flash is about to run, with the instructions done
    // before it and the core's time then. Only the start of a translated block is seen, which
    // a function's entry always is (branches end blocks); a run that stops there and goes on
    // calls it again with the same count.
    using EntryObserver = std::function<void(uint64_t instructions, vchip::Time time)>;
    void observe_entry(uint32_t address, EntryObserver observer);
    // Called with every access to the chip's bus and the instructions done with it, the
    // accessing one included. A poll that skips ahead shows its read before the skip and after.
    using AccessObserver = std::function<void(const BusAccess &access, uint64_t instructions)>;
    void observe_accesses(AccessObserver observer) { access_observer_ = std::move(observer); }

  private:
    struct Hooks;    // Unicorn's callbacks, which forward to the members below
    struct Decoded;  // the loads and stores of each block, decoded when first needed
    struct BlockInfo {
        uint16_t size = 0;
        uint16_t count = 0;
        bool trap = false;
        bool watched = false;  // an entry observer waits for it
    };
    struct Active {
        int line;
        int priority;
        uint64_t entry_instructions;
        vchip::Time entry_time;
    };

    void open_engine();
    void close_engine();
    uint8_t *host_pointer(uint32_t address, size_t length);
    const uint8_t *host_pointer(uint32_t address, size_t length) const;
    void find_traps();

    // Time and chunks.
    vchip::Time time_at(uint64_t instructions) const;
    vchip::Time core_time() const { return time_at(instructions_); }
    void rebase(uint64_t instructions);
    void sync(uint64_t instructions);
    void sync() { sync(instructions_); }
    uint64_t access_position(uint32_t address, bool write);
    void after_access(uint64_t instructions);
    void fast_forward(uint32_t address, vchip::Time change, uint64_t instructions);
    void wait_for_interrupt();
    bool stopped_in_wfi() const;
    RunResult run_chunk();
    RunResult finish(StopReason reason);

    // Exceptions.
    int interrupt_to_take() const;
    void take_interrupts();
    void enter(int line);
    void exception_return(uint32_t exc_return);

    // Callbacks.
    void on_block(uint32_t address, uint32_t size);
    void on_breakpoint(uint32_t address);
    void on_step(uint32_t address);
    void drop_translations();
    void on_interrupt(uint32_t number);
    void on_invalid_memory(uint32_t address, int size, bool write, bool fetch);
    uint32_t mmio_read(uint32_t address, unsigned width);
    void mmio_write(uint32_t address, unsigned width, uint32_t value);
    void note_access(uint32_t address, unsigned width, uint32_t value, bool write,
                     uint64_t instructions);

    void raise_fault(FaultKind kind, const std::string &what);
    std::string describe_fault(FaultKind kind, const std::string &what) const;
    const BlockInfo &block_info(uint32_t address, uint32_t size);
    unsigned instructions_in(uint32_t address, uint32_t end) const;

    vchip::Chip &chip_;
    Image image_;
    uc_struct *uc_ = nullptr;
    std::unique_ptr<uint8_t, void (*)(void *)> flash_;
    std::unique_ptr<uint8_t, void (*)(void *)> sram_;
    uint32_t stack_bottom_ = kSramBase;
    uint32_t stack_top_ = kSramBase;

    // Time: the core's clock runs from a base fixed at each clock change or skip.
    uint64_t instructions_ = 0;
    uint64_t base_instructions_ = 0;
    vchip::Time base_time_ = 0;
    uint32_t hz_ = 8000000;
    vchip::Time deadline_ = vchip::kNever;
    int64_t budget_ = 0;  // instructions left in this chunk; at 0 the next block stops
    bool stopped_by_us_ = false;
    uint32_t stopped_before_block_ = 0;  // the block a block hook stopped before, not run yet

    // Poll detection: the last read, if nothing came after it.
    bool last_was_read_ = false;
    uint32_t last_address_ = 0;
    uint32_t last_value_ = 0;
    uint64_t last_read_instructions_ = 0;

    std::vector<Active> active_;
    std::vector<BlockInfo> flash_blocks_;  // by half-word of flash
    BlockInfo other_block_;
    uint32_t block_address_ = 0, block_size_ = 0;  // the block running now
    uint64_t block_start_instructions_ = 0;        // instructions done before it
    size_t next_op_ = 0;                           // its next load or store to match
    unsigned last_position_ = 0;                   // of the last one matched
    std::unique_ptr<Decoded> decoded_;
    unsigned blocks_since_stack_check_ = 0;

    std::map<uint32_t, size_t> breakpoints_;  // address to Unicorn hook handle
    uint32_t skip_breakpoint_at_ = 0;
    bool skip_breakpoint_ = false;
    bool breakpoint_hit_ = false;
    bool stepping_ = false;
    unsigned stepped_ = 0;  // instructions met by the step under way
    std::atomic<bool> stop_requested_{false};
    std::map<uint32_t, EntryObserver> entry_observers_;
    AccessObserver access_observer_;

    std::string invalid_what_;
    std::optional<RunResult> fault_;
    std::array<BusAccess, 8> recent_{};
    size_t recent_count_ = 0;
    Statistics stats_;
};

}  // namespace iss

#endif
