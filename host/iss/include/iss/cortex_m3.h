// The image's own instructions, run one by one on a Cortex-M3 core (Unicorn underneath) over the
// virtual chip. Flash and SRAM are the core's own memories; every access to the peripheral and
// system-control windows goes to the chip's bus with its width. Time passes by the Cortex-M3's
// cycles per instruction, with the flash's wait states, at the core clock (HCLK); the core takes
// the NVIC model's interrupts itself (Unicorn has no NVIC), and a poll that has reached a fixed
// point (the same answers, the same registers, no store between) skips ahead by whole rounds of its
// loop to when one of its registers can change.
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

struct MemoryOp;

enum class FaultKind {
    UndefinedInstruction,  // also an instruction of another core (DSP on this M3)
    UnmappedAccess,        // load, store or fetch where nothing is
    NonThumbBranch,        // an interworking branch to an even address
    StackOverflow,         // the stack pointer below the bottom of the stack
    DefaultHandler,        // an entry into a handler that loops for ever
    Unsupported,           // something this core does not model (SVC, BKPT, ...)
    UsageFault,            // a fault the core raised (CFSR's UFSR), whose handler loops for ever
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
    uint64_t cycles = 0;
    uint64_t handler_cycles = 0;  // of those, from the entries of handlers to their returns
    uint64_t interrupts = 0;
    uint64_t longest_handler_instructions = 0;
    vchip::Time longest_handler_time = 0;
    int longest_handler_line = -1;
    uint64_t fast_forwards = 0;  // polls and WFIs that skipped ahead
};

// One access of the core to the chip's bus, kept for fault reports.
struct BusAccess {
    vchip::Time time = 0;
    uint64_t cycles = 0;  // the core's count of cycles then
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t width = 0;
    bool write = false;
};

// What the core finds at power-on where the architecture leaves it open: SRAM's contents, R0-R12,
// the APSR flags and PSP. A board's SRAM powers up with arbitrary contents, so by default they are
// a pattern drawn from `seed` (the same seed, the same pattern); zeroed SRAM is the other choice.
// A hand-made program without a start-up of its own asks for everything cleared instead.
struct PowerOn {
    bool random_sram = true;
    uint64_t seed = 1;
    bool random_registers = true;

    static PowerOn cleared() { return {false, 0, false}; }
};

class CortexM3 {
  public:
    static constexpr uint32_t kFlashBase = 0x08000000;
    static constexpr uint32_t kFlashSize = 128 * 1024;
    static constexpr uint32_t kSramBase = 0x20000000;
    static constexpr uint32_t kSramSize = 20 * 1024;
    // Cortex-M3 TRM, exception model: entry 12 cycles, return 10 to 12 (the full 12 taken here,
    // the unstacking of all eight words), tail-chaining 6.
    static constexpr unsigned kEntryCycles = 12;
    static constexpr unsigned kReturnCycles = 12;
    static constexpr unsigned kTailChainCycles = 6;

    // Loads the image into the core's memories and resets. Throws std::runtime_error when the
    // image does not fit the chip's memories (a segment outside flash and SRAM, nothing in flash,
    // _sstack and _estack that are no stack in SRAM) or Unicorn refuses the set-up.
    CortexM3(vchip::Chip &chip, const Image &image, PowerOn power_on = {});
    ~CortexM3();
    CortexM3(const CortexM3 &) = delete;
    CortexM3 &operator=(const CortexM3 &) = delete;

    // Power-on reset of the core (not of the chip's peripherals): SRAM and the registers the
    // architecture leaves unknown as the power-on choice says, the image loaded, the stack
    // painted, SP and PC from the first two words of the vector table at the flash base.
    void reset();
    // The core's side of a system reset (the watchdog's, which the chip has carried out on its
    // peripherals): flash and SRAM keep what they hold, the core starts again from the vector
    // table as at power-on. Runs take it by themselves, at the end of the block under way.
    void system_reset();

    // Runs until the core's time reaches `until` (an instruction past it at most), a breakpoint,
    // a stop request or a fault. After a fault every further run returns the same fault until
    // reset().
    RunResult run_until(vchip::Time until);
    // Runs exactly one instruction; a pending interrupt is entered first, as the core would.
    RunResult step_instruction();
    // A debugger holds the core halted from now on: the chip's parts that a halt concerns are told.
    void debugger_halted() { chip_.iwdg.debugger_halted(); }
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
    // What loading the image found that a board would not run as the file suggests: a segment
    // whose load address is in SRAM, which no flasher writes, so that it is not there at reset.
    const std::vector<std::string> &load_warnings() const { return load_warnings_; }
    std::optional<Symbol> symbol(const std::string &name) const { return image_.symbol(name); }
    Statistics statistics() const;
    vchip::Time now() const;
    uint64_t cycles() const { return cycles_; }
    uint32_t clock_hz() const { return hz_; }  // HCLK, which the cycles count at now
    // The interrupt line whose handler runs now (the innermost one), or -1 in thread mode.
    int active_line() const { return active_.empty() ? -1 : active_.back().line; }
    // The cycle count at which the innermost running handler's entry began; 0 in thread mode.
    uint64_t entry_cycles() const { return active_.empty() ? 0 : active_.back().entry_cycles; }
    // The cycle count at which its request became pending (the NVIC's time of it, in the
    // core's cycles), at or before entry_cycles(); 0 in thread mode.
    uint64_t request_cycles() const { return active_.empty() ? 0 : active_.back().request_cycles; }
    // Deepest use of the stack since reset, from the paint left untouched; 0 without stack symbols.
    uint32_t stack_high_water() const;
    const std::optional<RunResult> &fault() const { return fault_; }
    // SRAM's pages (bit n for its n-th KiB) that Unicorn maps as RAM rather than serving them
    // through the hooks: chosen by the traffic seen, with the same bytes and timing either way.
    uint32_t sram_pages_as_ram() const { return sram_ram_pages_; }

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
        uint16_t cycles = 0;      // without P and wait states
        uint16_t literals = 0;    // literal loads
        uint16_t last_store = 0;  // 1 + the index of its last store, 0 for none
        uint32_t decoded = 0;     // 1 + its index in Decoded::blocks, 0 for none yet
        uint8_t end = 0;          // BranchKind of its last instruction
        uint8_t refill = 2;       // the pipeline refill P of a branch to it
        bool trap = false;
        bool watched = false;  // an entry observer waits for it
    };
    struct Active {
        int line;
        int priority;
        uint64_t entry_instructions;
        uint64_t entry_cycles;  // when the entry began
        vchip::Time entry_time;
        uint64_t request_cycles;  // when its request became pending
    };
    // One read of a poll: where, what it answered, and the core's registers then.
    struct PollRead {
        uint32_t block = 0, pc = 0, address = 0, value = 0;
        uint64_t cycles = 0, instructions = 0;
        vchip::Time quiet_until = 0;  // the next event then: none fired before it
        bool after_event = false;     // one fired since the read before
        bool has_regs = false;        // regs taken (only where the read may close a round)
        std::array<uint32_t, 16> regs{};
    };

    // The last reads, oldest first, in a ring: keeping one moves none of the others. Eight: a
    // loop of up to four reads a round is recognised.
    class PollReads {
      public:
        static constexpr size_t kKept = 8;
        size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        void clear() { count_ = 0; }
        const PollRead &operator[](size_t i) const { return reads_[(first_ + i) % kKept]; }
        const PollRead &back() const { return (*this)[count_ - 1]; }
        void push_back(const PollRead &read) {  // the oldest goes when all are in use
            if (count_ == kKept) {
                first_ = (first_ + 1) % kKept;
                --count_;
            }
            reads_[(first_ + count_) % kKept] = read;
            ++count_;
        }

      private:
        std::array<PollRead, kKept> reads_{};
        size_t first_ = 0, count_ = 0;
    };

    // Registers by the batch, in the order given: the same as that many reg() or set_reg() calls,
    // for a single call into Unicorn. At most 16.
    void read_regs(const Reg *which, uint32_t *values, size_t count) const;
    void write_regs(const Reg *which, const uint32_t *values, size_t count);

    void open_engine();
    void reset_core();
    void check_stack_symbols();
    void map_sram(bool executable);
    void map_sram_pages(uint32_t ram_pages);
    void place_sram();
    uint8_t *host_pointer(uint32_t address, size_t length);
    const uint8_t *host_pointer(uint32_t address, size_t length) const;
    void find_traps();

    // Time and chunks.
    void set_clock(uint32_t hz);
    // vchip's cycles_to_time and time_to_cycles at the core's clock, by the clock's ratio to the
    // picosecond in lowest terms: the same quotients in 64 bits over spans of days.
    vchip::Time duration(uint64_t cycles) const;
    uint64_t cycles_within(vchip::Time t) const;
    vchip::Time time_at(uint64_t cycles) const;
    vchip::Time core_time() const { return time_at(cycles_); }
    void rebase(uint64_t cycles);
    void sync(uint64_t cycles);
    void sync() { sync(cycles_); }
    // Where in the running block the access at `address` is: its instruction's cycle, pc and
    // index in the block, and the register it loads (0xFF for none).
    // `regs`, when given, are the core's R0-R12, SP and LR (as a poll's read snapshots them).
    uint64_t access_position(uint32_t address, bool write, uint32_t &pc, unsigned &index,
                             unsigned &loaded, const uint32_t *regs = nullptr);
    const std::vector<MemoryOp> &running_ops();  // decoded at the running block's first access
    bool after_access(uint64_t cycles);
    bool skip_poll(PollRead &read, uint32_t width, uint32_t &value);
    std::optional<size_t> poll_round(const PollRead &read, uint64_t &latest) const;
    uint64_t rounds_to_skip(const PollRead &read, size_t others, uint64_t period, uint64_t latest);
    void skip_rounds(PollRead &read, uint32_t width, uint32_t &value, uint64_t skipped,
                     uint64_t skipped_instructions);
    void charge(uint64_t cycles);
    unsigned refill(uint32_t target) const;
    unsigned fetch_wait(uint32_t address, uint32_t size, const BlockInfo &info);
    void wait_for_interrupt();
    bool stopped_in_wfi() const;

    // Cuts: a request is taken on the instruction boundary after it arrives, not where Unicorn's
    // block happens to end (see cuts.cpp).
    uint64_t cycle_reaching(vchip::Time when, uint64_t from_cycles) const;
    void note_next_event(uint64_t cycles);
    bool cut_before_event(uint32_t address, uint32_t size);
    uint32_t cut_point(uint32_t address, uint32_t size) const;
    void install_cut();
    void remove_cut();
    void on_cut(uint32_t address);
    void cut_after_access(uint32_t pc, bool write, unsigned width, uint32_t value);
    void finish_access_cut();
    void unrun_from(uint32_t address);
    RunResult run_chunk();
    RunResult finish(StopReason reason);

    // Exceptions.
    int interrupt_to_take() const;
    int priority_of(int line) const;  // its priority byte; -1 for HardFault's
    // The core's own faults (faults.cpp): asked for from a hook, before the instruction at `pc`
    // runs (or right after an exception return), and taken between Unicorn's runs.
    void request_fault(uint32_t cfsr, uint32_t pc, std::string what, bool from_hook = true);
    void take_fault();
    bool alignment_faults(uint32_t address, const uint8_t *code);
    void update_alignment_hooks();
    void take_interrupts();
    void enter(int line);
    uint32_t handler_of(int line);
    void take_late_arrival();
    uint64_t request_cycles_of(int line, uint64_t entry) const;
    void exception_return(uint32_t exc_return);

    // Callbacks.
    void on_block(uint32_t address, uint32_t size);
    void on_breakpoint(uint32_t address);
    void on_step(uint32_t address);
    void on_operand_timed(uint32_t address);
    void hook_operand_timed(uint32_t from, uint32_t to);
    void step_cycles(uint32_t pc, uint64_t returns_before);
    void drop_translations();
    void on_interrupt(uint32_t number);
    void on_invalid_memory(uint32_t address, int size, bool write, bool fetch);
    uint32_t mmio_read(uint32_t address, unsigned width);
    void mmio_write(uint32_t address, unsigned width, uint32_t value);
    void note_access(uint32_t address, unsigned width, uint32_t value, bool write, uint64_t cycles,
                     uint64_t instructions);

    // Stores into flash (flash_stores.cpp): the FPEC decides what they do; Unicorn, which makes
    // them regardless, has its bytes put back before the next read of flash or the next block.
    class FlashCells;
    void flash_store(uint32_t address, unsigned width, uint64_t value);
    void undo_flash_stores();
    void raise_fault(FaultKind kind, const std::string &what);
    std::string describe_fault(FaultKind kind, const std::string &what) const;
    BlockInfo &block_info(uint32_t address, uint32_t size);
    void analyse(uint32_t address, uint32_t size, BlockInfo &info) const;
    unsigned instructions_in(uint32_t address, uint32_t end) const;
    // Cycles (without P and wait states) and literal loads of a block's instructions before `at`.
    uint64_t cycles_before(uint32_t block, uint32_t at, unsigned &literals) const;

    struct CloseEngine {
        void operator()(uc_struct *uc) const;
    };

    vchip::Chip &chip_;
    Image image_;
    PowerOn power_on_;
    uint64_t registers_state_ = 0;  // the power-on pattern where the registers' draws begin
    std::vector<std::string> load_warnings_;  // what loading the image found a flasher would not do
    std::unique_ptr<uint8_t, void (*)(void *)> flash_;
    std::unique_ptr<uint8_t, void (*)(void *)> sram_;
    // After the memories it maps, so that it closes first; closed too when the constructor throws.
    std::unique_ptr<uc_struct, CloseEngine> uc_;
    bool sram_mapped_ = false;
    bool sram_executable_ = false;  // mapped as RAM, once code has run from it
    // SRAM by Unicorn's pages (1 KiB on this core), each served by the hooks or mapped as RAM.
    static constexpr uint32_t kSramPage = 1024;
    static constexpr uint32_t kSramPages = kSramSize / kSramPage;
    static constexpr uint32_t kAllSramPages = (1u << kSramPages) - 1;
    // A run of pages the hooks serve, from its first page: what they are given to know where.
    struct SramWindow {
        CortexM3 *core = nullptr;
        uint32_t first = 0;
    };
    std::array<SramWindow, kSramPages> sram_windows_{};
    std::array<std::array<uint64_t, 2>, kSramPages> sram_counts_{};  // reads and writes by page
    uint32_t sram_ram_pages_ = 0;  // a bit for each page mapped as RAM
    bool sram_placed_ = false;     // the pages have been chosen since reset
    uint32_t stack_bottom_ = kSramBase;
    uint32_t stack_top_ = kSramBase;

    // Time: the core's clock runs from a base fixed at each clock change or skip.
    uint64_t instructions_ = 0;
    uint64_t cycles_ = 0;
    uint64_t base_cycles_ = 0;
    vchip::Time base_time_ = 0;
    uint32_t hz_ = 8000000;
    uint64_t ps_ratio_ = vchip::kS / 8000000, hz_ratio_ = 1;  // kS / hz_ in lowest terms
    vchip::Time deadline_ = vchip::kNever;
    int64_t budget_ = 0;  // cycles left in this chunk; at 0 the next block stops
    // The cycle count at which the next event is due, or the run's end if sooner: a block that
    // would run past it is cut at the instruction boundary where the count reaches it, so that a
    // request it raises is taken there.
    uint64_t event_cycle_ = UINT64_MAX;
    // The cut of a block under way: the code hook that stops it before the instruction at
    // `at`, installed between two of Unicorn's runs (`install` asks for it), and the block.
    struct Cut {
        uint32_t at = 0;
        uint32_t block = 0, size = 0;
        size_t hook = 0;
        bool install = false;
        bool hit = false;  // it stopped the run
    } cut_;
    // A run stopped inside an access to the bus, right after its instruction: where to go on,
    // and what a load puts in its register, which Unicorn leaves undone.
    struct AccessCut {
        bool pending = false;
        uint32_t next_pc = 0;
        uint8_t reg = 0xFF;
        uint32_t value = 0;
    } access_cut_;
    bool stopped_by_us_ = false;
    uint32_t stopped_before_block_ = 0;  // the block a block hook stopped before, not run yet

    // The pipeline and the flash's prefetch buffer between blocks.
    uint8_t pending_branch_ = 0;  // BranchKind ending the last block, until its target is known
    uint32_t pending_fall_through_ = 0;
    bool branched_ = false;            // the next block is a branch's target
    uint32_t last_end_ = 0;            // where the last block ended; 0 after an exception
    uint32_t held_line_ = 0;           // the 64-bit flash line fetched last, 0 for none
    uint32_t held_before_ = 0;         // the same before the running block
    uint64_t block_start_cycles_ = 0;  // cycles done before the running block
    uint64_t block_charged_ = 0;       // cycles charged at its start
    unsigned block_start_wait_ = 0;    // of those, waiting for its first line
    unsigned block_latency_ = 0;       // flash wait states for it, 0 outside flash
    bool block_prefetch_ = true;
    bool block_branched_ = false;  // it is a branch's target
    uint16_t block_last_store_ = 0;
    uint64_t block_operand_cycles_ = 0;  // beyond the fewest, by its operand-timed instructions
    uint32_t operand_timed_at_ = 0;      // the last one, and what it added
    uint64_t operand_timed_extra_ = 0;
    bool return_deferred_ = false;  // a return that may tail-chain: charged when it does not
    uint64_t returns_ = 0;
    std::map<uint32_t, uint8_t> operand_timed_;  // address to its IT condition (0xE: none)
    // Operand-timed instructions share their hooks with the accesses checked for alignment
    // (checked_access); the single ones among these while CCR.UNALIGN_TRP is set.
    bool checks_singles_ = false;
    bool rehook_ = false;  // CCR.UNALIGN_TRP changed: hooked anew between runs
    struct PendingFault {
        uint32_t cfsr = 0;  // 0 for none
        uint32_t pc = 0;
        std::string what;
    } pending_fault_;
    std::map<uint32_t, size_t> operand_hooks_;  // address to Unicorn hook handle

    // Poll detection: the reads since the last store, bus write or exception.
    PollReads reads_;
    bool stored_ = false;  // a store ran since the last read
    // Where Unicorn puts a poll's registers, and the pointers it takes for that, set once.
    std::array<uint32_t, 16> snapshot_{};
    std::array<void *, 16> snapshot_to_{};

    std::vector<Active> active_;
    std::vector<BlockInfo> flash_blocks_;  // by half-word of flash
    BlockInfo other_block_;
    uint32_t block_address_ = 0, block_size_ = 0;  // the block running now
    BlockInfo *block_info_ = &other_block_;        // and its counts
    uint64_t block_start_instructions_ = 0;        // instructions done before it
    size_t next_op_ = 0;                           // its next load or store to match
    const MemoryOp *last_op_ = nullptr;            // the last one matched
    bool access_matched_ = false;                  // the access under way is last_op_'s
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

    struct FlashUndo {
        uint32_t address;
        unsigned size;
        std::array<uint8_t, 8> bytes;
    };
    std::vector<FlashUndo> flash_undo_;                      // stores Unicorn has made
    std::vector<std::pair<uint32_t, uint16_t>> programmed_;  // by the FPEC, after them
    std::unique_ptr<FlashCells> flash_cells_;
    std::string invalid_what_;
    std::optional<RunResult> fault_;
    std::array<BusAccess, 8> recent_{};
    size_t recent_count_ = 0;
    Statistics stats_;
};

}  // namespace iss

#endif
