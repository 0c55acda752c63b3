// Set-up of the core: Unicorn's engine, the memories, the image, registers and breakpoints.
#include <unicorn/unicorn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "decoded.h"
#include "hooks.h"
#include "iss/cortex_m3.h"
#include "cycles.h"
#include "flash_cells.h"
#include "format.h"
#include "thumb.h"

namespace iss {

namespace {
constexpr uint32_t kStackPaint = 0xA5A5A5A5;

uint8_t *page_aligned(size_t size) {
    void *p = std::aligned_alloc(4096, size);
    if (p == nullptr)
        throw std::bad_alloc();
    return static_cast<uint8_t *>(p);
}

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// splitmix64: every seed, small ones too, gives a well-mixed stream.
class PowerOnPattern {
  public:
    explicit PowerOnPattern(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t word() { return static_cast<uint32_t>(next() >> 32); }
    uint64_t state() const { return state_; }  // a pattern made from it goes on from here

  private:
    uint64_t state_;
};

int uc_register(Reg r) {
    static constexpr int kCore[] = {
        UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,
        UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,      UC_ARM_REG_R7,
        UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,      UC_ARM_REG_PC,
        UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
        UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
    };
    return kCore[static_cast<int>(r)];
}
}  // namespace

const char *to_string(FaultKind kind) {
    switch (kind) {
        case FaultKind::UndefinedInstruction:
            return "undefined instruction";
        case FaultKind::UnmappedAccess:
            return "access where nothing is mapped";
        case FaultKind::NonThumbBranch:
            return "branch to a non-Thumb address";
        case FaultKind::StackOverflow:
            return "stack pointer below the bottom of the stack";
        case FaultKind::DefaultHandler:
            return "entry into a default handler";
        case FaultKind::Unsupported:
            return "not supported by the simulated core";
        case FaultKind::UsageFault:
            return "usage fault";
    }
    return "?";
}

CortexM3::CortexM3(vchip::Chip &chip, const Image &image, PowerOn power_on)
    : chip_(chip),
      image_(image),
      power_on_(power_on),
      flash_(page_aligned(kFlashSize), std::free),
      sram_(page_aligned(kSramSize), std::free),
      flash_blocks_(kFlashSize / 2),
      decoded_(std::make_unique<Decoded>()) {
    for (size_t r = 0; r < snapshot_.size(); ++r)
        snapshot_to_[r] = &snapshot_[r];
    check_stack_symbols();
    bool in_flash = false;
    for (const auto &segment : image_.segments()) {
        if (host_pointer(segment.address, segment.bytes.size()) == nullptr) {
            throw std::runtime_error("a segment of " + std::to_string(segment.bytes.size()) +
                                     " bytes at " + hex(segment.address) +
                                     " lies outside flash and SRAM");
        }
        in_flash = in_flash || (segment.address - kFlashBase < kFlashSize);
        if (segment.address - kSramBase < kSramSize) {
            load_warnings_.push_back(
                "the segment of " + std::to_string(segment.bytes.size()) + " bytes at " +
                hex(segment.address) +
                (segment.sections.empty() ? "" : " (" + segment.sections + ")") +
                " is loaded into SRAM, which a flasher does not write: at reset SRAM holds what "
                "power-on left there, not these bytes (give its section an AT > FLASH load "
                "address and copy it at start-up)");
        }
    }
    if (!in_flash)
        throw std::runtime_error(
            "no loadable segment in flash: nothing for the core to start from");
    open_engine();
    flash_cells_ = std::make_unique<FlashCells>(*this);
    chip_.flash.attach(flash_cells_.get());
    reset();
}

CortexM3::~CortexM3() {
    if (chip_.flash.attached() == flash_cells_.get())  // not a core made on the chip since
        chip_.flash.attach(nullptr);
}

void CortexM3::CloseEngine::operator()(uc_struct *uc) const {
    uc_close(uc);
}

// _sstack and _estack, when the image has both, bound the stack that reset paints and that the
// overflow check watches: they must bound one in SRAM. With either missing there is neither.
void CortexM3::check_stack_symbols() {
    const auto bottom = image_.symbol("_sstack");
    const auto top = image_.symbol("_estack");
    if (!bottom || !top)
        return;
    const uint32_t b = bottom->address, t = top->address;
    if (b - kSramBase > kSramSize || t - kSramBase > kSramSize || b > t) {
        throw std::runtime_error("_sstack (" + hex(b) + ") and _estack (" + hex(t) +
                                 ") bound no stack in SRAM (" + hex(kSramBase) + " to " +
                                 hex(kSramBase + kSramSize) + ")");
    }
    stack_bottom_ = b;
    stack_top_ = t;
}

void CortexM3::open_engine() {
    uc_struct *uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "uc_open");
    uc_.reset(uc);
    // The model must be chosen before any mapping, or Unicorn keeps an A-profile core. MCLASS
    // mode is left out on purpose: it forces a Cortex-M33, which would accept DSP instructions.
    check(uc_ctl_set_cpu_model(uc_.get(), UC_CPU_ARM_CORTEX_M3), "selecting the Cortex-M3");
    // Runs end by our stops only. With exits on and none set, Unicorn has no exit address to
    // drop the translation of after every run: it would look that address up in its TLB each
    // time (a refill, as nothing is mapped at the one it is given otherwise).
    check(uc_ctl_exits_enable(uc_.get()), "turning exits on");
    // Read and fetch only: a store goes to the flash interface first (flash_stores.cpp).
    check(uc_mem_map_ptr(uc_.get(), kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         flash_.get()),
          "mapping flash");
    map_sram(false);
    check(uc_mmio_map(uc_.get(), vchip::Bus::kPeripheralBase, vchip::Bus::kPeripheralSize,
                      Hooks::peripheral_read, this, Hooks::peripheral_write, this),
          "mapping the peripherals");
    check(uc_mmio_map(uc_.get(), vchip::Bus::kCoreBase, vchip::Bus::kCoreSize, Hooks::core_read,
                      this, Hooks::core_write, this),
          "mapping the system control space");
    check(uc_mmio_map(uc_.get(), vchip::Bus::kDebugBase, vchip::Bus::kDebugSize, Hooks::debug_read,
                      this, Hooks::debug_write, this),
          "mapping the debug unit");
    uc_hook hook;
    check(
        uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(Hooks::flash_read),
                    this, kFlashBase, kFlashBase + kFlashSize - 1),
        "flash read hook");
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(Hooks::block), this,
                      1, 0),
          "block hook");
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_INTR, reinterpret_cast<void *>(Hooks::interrupt),
                      this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void *>(Hooks::invalid), this, 1, 0),
          "invalid-access hook");
}

// SRAM is served by the hooks (see Hooks::sram_read) until code runs from it: Unicorn fetches
// only from memory it maps as RAM, so it is mapped so from then on.
void CortexM3::map_sram(bool executable) {
    map_sram_pages(executable ? kAllSramPages : 0);
    sram_executable_ = executable;
}

// Maps each page as RAM whose bit is set, the others to the hooks, as few regions as the runs of
// each kind. RAM or hooks, the bytes are the same (sram_): only the cost differs.
void CortexM3::map_sram_pages(uint32_t ram_pages) {
    if (sram_mapped_ && ram_pages == sram_ram_pages_)
        return;
    const auto is_ram = [](uint32_t pages, uint32_t page) { return (pages >> page & 1) != 0; };
    // Region by region, as they were mapped: Unicorn unmaps no part of a region of hooks.
    for (uint32_t first = 0; sram_mapped_ && first < kSramPages;) {
        uint32_t end = first + 1;
        while (end < kSramPages && is_ram(sram_ram_pages_, end) == is_ram(sram_ram_pages_, first))
            ++end;
        check(uc_mem_unmap(uc_.get(), kSramBase + first * kSramPage, (end - first) * kSramPage),
              "unmapping SRAM");
        first = end;
    }
    for (uint32_t first = 0; first < kSramPages;) {
        uint32_t end = first + 1;
        while (end < kSramPages && is_ram(ram_pages, end) == is_ram(ram_pages, first))
            ++end;
        const uint32_t address = kSramBase + first * kSramPage, size = (end - first) * kSramPage;
        if (is_ram(ram_pages, first)) {
            check(uc_mem_map_ptr(uc_.get(), address, size, UC_PROT_ALL,
                                 sram_.get() + first * kSramPage),
                  "mapping SRAM");
        } else {
            sram_windows_[first] = {this, first};
            check(uc_mmio_map(uc_.get(), address, size, Hooks::sram_read, &sram_windows_[first],
                              Hooks::sram_write, &sram_windows_[first]),
                  "mapping SRAM");
        }
        first = end;
    }
    sram_mapped_ = true;
    sram_ram_pages_ = ram_pages;
}

// Once enough of SRAM's traffic is seen, the pages that are mostly read are mapped as RAM: a load
// from there is then Unicorn's own, where the hooks cost a call through its I/O path and, as a
// page of I/O never comes back from its victim TLB, a refill whenever a peripheral's page of the
// same TLB index came between. A store to RAM costs more than to the hooks (Unicorn's check for
// code there, with a tree made and freed), so the pages mostly written stay with the hooks.
void CortexM3::place_sram() {
    constexpr uint64_t kSampled = 1u << 12;  // accesses seen before the pages are chosen
    uint64_t seen = 0;
    for (const auto &page : sram_counts_)
        seen += page[0] + page[1];
    if (seen < kSampled)
        return;
    sram_placed_ = true;
    if (sram_executable_)
        return;
    uint32_t ram_pages = 0;
    for (uint32_t page = 0; page < kSramPages; ++page) {
        if (sram_counts_[page][0] > 2 * sram_counts_[page][1])
            ram_pages |= 1u << page;
    }
    map_sram_pages(ram_pages);
}

void CortexM3::reset() {
    std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
    PowerOnPattern pattern(power_on_.seed);
    if (power_on_.random_sram) {
        for (uint32_t at = 0; at < kSramSize; at += 8) {
            const uint64_t bytes = pattern.next();
            std::memcpy(sram_.get() + at, &bytes, 8);
        }
    } else {
        std::memset(sram_.get(), 0, kSramSize);
    }
    // Flash as a flasher programs it: only the segments there. Those for SRAM are not loaded.
    for (const auto &segment : image_.segments()) {  // each checked to fit by the constructor
        if (segment.address - kFlashBase < kFlashSize) {
            std::memcpy(host_pointer(segment.address, segment.bytes.size()), segment.bytes.data(),
                        segment.bytes.size());
        }
    }
    // Painted so that the deepest use of the stack can be read back; the start-up code clears
    // only .data and .bss, above the stack.
    for (uint32_t a = stack_bottom_; a + 4 <= stack_top_; a += 4) {
        std::memcpy(host_pointer(a, 4), &kStackPaint, 4);
    }
    registers_state_ = pattern.state();
    reset_core();
}

void CortexM3::system_reset() {
    reset_core();
}

void CortexM3::reset_core() {
    PowerOnPattern pattern(registers_state_);
    drop_translations();
    map_sram(false);
    sram_counts_ = {};
    sram_placed_ = false;
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    decoded_->clear();
    find_traps();
    checks_singles_ = chip_.scb.traps_unaligned();
    rehook_ = false;
    pending_fault_ = PendingFault{};
    hook_operand_timed(kFlashBase, kFlashBase + kFlashSize);
    for (const auto &watched : entry_observers_)
        flash_blocks_[(watched.first - kFlashBase) / 2].watched = true;

    // ARMv7-M's reset leaves R0-R12, the APSR flags and PSP unknown: arbitrary, from the seed
    // (whatever SRAM's choice), so that code reading a register it never wrote shows it. It sets
    // LR, the masks, CONTROL and the Thumb bit itself.
    const auto unknown = [&] { return power_on_.random_registers ? pattern.word() : 0u; };
    for (int r = static_cast<int>(Reg::R0); r <= static_cast<int>(Reg::R12); ++r) {
        set_reg(static_cast<Reg>(r), unknown());
    }
    set_reg(Reg::Psp, unknown() & ~3u);
    set_reg(Reg::Primask, 0);
    set_reg(Reg::Basepri, 0);
    set_reg(Reg::Faultmask, 0);
    set_reg(Reg::Control, 0);
    set_reg(Reg::Lr, 0xFFFFFFFF);
    set_reg(Reg::Xpsr, (unknown() & 0xF8000000u) | 1u << 24);
    set_reg(Reg::Sp, read_word(kFlashBase) & ~3u);
    set_reg(Reg::Pc, read_word(kFlashBase + 4));  // its Thumb bit is checked at the first run

    instructions_ = cycles_ = base_cycles_ = 0;
    base_time_ = chip_.now();
    set_clock(chip_.rcc.hclk_hz());
    active_.clear();
    pending_branch_ = static_cast<uint8_t>(BranchKind::None);
    branched_ = true;  // the reset vector's target is fetched as a branch's
    last_end_ = 0;
    held_line_ = held_before_ = 0;
    return_deferred_ = false;
    operand_timed_at_ = 0;
    reads_.clear();
    stored_ = false;
    fault_.reset();
    recent_count_ = 0;
    stats_ = {};
    stop_requested_ = false;
    skip_breakpoint_ = false;
    if ((read_word(kFlashBase + 4) & 1) == 0) {
        raise_fault(FaultKind::NonThumbBranch,
                    "the reset vector holds an even (non-Thumb) address");
    }
}

// The handlers that loop for ever: any system handler but HardFault's and UsageFault's (the core
// enters no other, so reaching one is a fault by itself) and every vector whose target is a
// "b .".
void CortexM3::find_traps() {
    for (unsigned vector = 2; vector < 16 + vchip::Nvic::kLines; ++vector) {
        const uint32_t target = read_word(kFlashBase + 4 * vector) & ~1u;
        if (target - kFlashBase >= kFlashSize)
            continue;
        uint16_t first = 0;
        read_memory(target, &first, 2);
        // HardFault and UsageFault are entered for the faults the core raises; a handler of
        // theirs that is code of its own runs then.
        const bool entered = vector == 3 || vector == 6;
        if ((vector < 16 && !entered) || first == kBranchToSelf)
            flash_blocks_[(target - kFlashBase) / 2].trap = true;
    }
}

void CortexM3::drop_translations() {
    uc_ctl_remove_cache(uc_.get(), kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_.get(), kSramBase, kSramBase + kSramSize);
}

uint8_t *CortexM3::host_pointer(uint32_t address, size_t length) {
    if (address - kFlashBase < kFlashSize && length <= kFlashBase + kFlashSize - address) {
        return flash_.get() + (address - kFlashBase);
    }
    if (address - kSramBase < kSramSize && length <= kSramBase + kSramSize - address) {
        return sram_.get() + (address - kSramBase);
    }
    return nullptr;
}

const uint8_t *CortexM3::host_pointer(uint32_t address, size_t length) const {
    return const_cast<CortexM3 *>(this)->host_pointer(address, length);
}

bool CortexM3::read_memory(uint32_t address, void *out, size_t length) const {
    const uint8_t *from = host_pointer(address, length);
    if (from == nullptr)
        return false;
    std::memcpy(out, from, length);
    return true;
}

bool CortexM3::write_memory(uint32_t address, const void *data, size_t length) {
    uint8_t *to = host_pointer(address, length);
    if (to == nullptr)
        return false;
    std::memcpy(to, data, length);
    // Code may have changed: drop what Unicorn translated from there, and the counts.
    uc_ctl_remove_cache(uc_.get(), address, address + length);
    if (address - kFlashBase < kFlashSize) {
        const uint32_t first = (address - kFlashBase) / 2;
        const uint32_t last =
            std::min<uint32_t>((address - kFlashBase + length + 1) / 2, kFlashSize / 2);
        for (uint32_t i = first; i < last; ++i)
            flash_blocks_[i].size = 0;
    }
    decoded_->clear();
    if (address - kFlashBase < kFlashSize)
        hook_operand_timed(address - 2, address + static_cast<uint32_t>(length));
    reads_.clear();  // memory a poll may read has changed
    return true;
}

uint32_t CortexM3::read_word(uint32_t address) const {
    uint32_t value = 0;
    read_memory(address, &value, 4);
    return value;
}

uint32_t CortexM3::reg(Reg r) const {
    uint32_t value = 0;
    uc_reg_read(uc_.get(), uc_register(r), &value);
    return value;
}

void CortexM3::set_reg(Reg r, uint32_t value) {
    if (r == Reg::Pc)
        value |= 1;  // Unicorn takes the Thumb bit in the PC
    uc_reg_write(uc_.get(), uc_register(r), &value);
}

void CortexM3::read_regs(const Reg *which, uint32_t *values, size_t count) const {
    int ids[16];
    void *to[16];
    for (size_t i = 0; i < count; ++i) {
        ids[i] = uc_register(which[i]);
        to[i] = &values[i];
    }
    uc_reg_read_batch(uc_.get(), ids, to, static_cast<int>(count));
}

void CortexM3::write_regs(const Reg *which, const uint32_t *values, size_t count) {
    int ids[16];
    uint32_t given[16];
    void *from[16];
    for (size_t i = 0; i < count; ++i) {
        ids[i] = uc_register(which[i]);
        given[i] = which[i] == Reg::Pc ? values[i] | 1 : values[i];  // as set_reg
        from[i] = &given[i];
    }
    uc_reg_write_batch(uc_.get(), ids, from, static_cast<int>(count));
}

uint32_t CortexM3::stack_high_water() const {
    uint32_t a = stack_bottom_;
    while (a + 4 <= stack_top_ && read_word(a) == kStackPaint)
        a += 4;
    return stack_top_ - a;
}

void CortexM3::set_breakpoint(uint32_t address) {
    address &= ~1u;
    if (breakpoints_.count(address))
        return;
    uc_hook hook;
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::code), this,
                      address, address),
          "breakpoint hook");
    breakpoints_[address] = hook;
    // Code already translated from there was made without the hook.
    uc_ctl_remove_cache(uc_.get(), address, address + 2);
}

void CortexM3::clear_breakpoint(uint32_t address) {
    const auto it = breakpoints_.find(address & ~1u);
    if (it == breakpoints_.end())
        return;
    uc_hook_del(uc_.get(), it->second);
    uc_ctl_remove_cache(uc_.get(), it->first, it->first + 2);
    breakpoints_.erase(it);
}

void CortexM3::observe_entry(uint32_t address, EntryObserver observer) {
    address &= ~1u;
    if (address - kFlashBase >= kFlashSize)
        throw std::runtime_error("entry observer at " + hex(address) + ", outside flash");
    // Seen from the block hook: a code hook, even on one address, changes how Unicorn stops.
    flash_blocks_[(address - kFlashBase) / 2].watched = true;
    entry_observers_[address] = std::move(observer);
}

void CortexM3::analyse(uint32_t address, uint32_t size, BlockInfo &info) const {
    info.size = static_cast<uint16_t>(size);
    info.count = 0;
    info.cycles = 0;
    info.literals = 0;
    info.last_store = 0;
    info.end = static_cast<uint8_t>(BranchKind::None);
    info.refill = static_cast<uint8_t>(refill(address));
    const uint8_t *code = host_pointer(address, size);
    if (code == nullptr) {
        info.count = info.cycles = static_cast<uint16_t>(size / 2);
        return;
    }
    TimingDecoder decoder;
    for (uint32_t at = 0; at + 1 < size;) {
        const InstructionTiming t = decoder.next(code + at, size - at);
        ++info.count;
        info.cycles = static_cast<uint16_t>(info.cycles + t.cycles);
        info.literals = static_cast<uint16_t>(info.literals + (t.literal ? 1 : 0));
        if (t.store)
            info.last_store = info.count;
        info.end = static_cast<uint8_t>(t.branch);
        at += t.size;
    }
}

uint64_t CortexM3::cycles_before(uint32_t block, uint32_t at, unsigned &literals) const {
    literals = 0;
    const uint8_t *code = host_pointer(block, at - block + 4);
    if (code == nullptr)
        return (at - block) / 2;
    TimingDecoder decoder;
    uint64_t cycles = 0;
    for (uint32_t i = 0; i < at - block;) {
        const InstructionTiming t = decoder.next(code + i, at - block + 4 - i);
        cycles += t.cycles;
        literals += t.literal ? 1 : 0;
        i += t.size;
    }
    return cycles;
}

// A code hook on each divide and long multiply in flash, whose cycles depend on its operands;
// every position is looked at, since literal pools make a linear walk lose the instructions.
void CortexM3::hook_operand_timed(uint32_t from, uint32_t to) {
    from = std::max(from, kFlashBase) & ~1u;
    to = std::min(to, kFlashBase + kFlashSize);
    for (auto it = operand_timed_.lower_bound(from);
         it != operand_timed_.end() && it->first < to;) {
        uc_ctl_remove_cache(uc_.get(), it->first, it->first + 4);
        it = operand_timed_.erase(it);
    }
    for (auto it = operand_hooks_.begin(); it != operand_hooks_.end();) {
        if (it->first >= from && it->first < to) {
            uc_hook_del(uc_.get(), it->second);
            it = operand_hooks_.erase(it);
        } else {
            ++it;
        }
    }
    for (uint32_t a = from; a + 4 <= to; a += 2) {
        uint16_t hw[2];
        read_memory(a, hw, 4);
        bool is_signed = false;
        unsigned rn = 0, rm = 0;
        CheckedAccess access;
        if (operand_timed(hw[0], hw[1], is_signed, rn, rm) == OperandTimed::No &&
            !checked_access(reinterpret_cast<const uint8_t *>(hw), 4, checks_singles_, access)) {
            continue;
        }
        // Inside an IT, its condition decides whether the operands count (the first slot's).
        uint16_t before = 0;
        read_memory(a - 2, &before, 2);
        const bool it = (before & 0xFF00) == 0xBF00 && (before & 0xF) != 0;
        operand_timed_[a] = it ? static_cast<uint8_t>((before >> 4) & 0xF) : 0xE;
        uc_hook hook;
        check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE,
                          reinterpret_cast<void *>(Hooks::operand_timed), this, a, a),
              "operand-timed hook");
        operand_hooks_[a] = hook;
        uc_ctl_remove_cache(uc_.get(), a, a + 4);
    }
}

unsigned CortexM3::instructions_in(uint32_t address, uint32_t end) const {
    const uint8_t *code = host_pointer(address, end - address);
    return code == nullptr ? (end - address) / 2 : count_thumb_instructions(code, end - address);
}

}  // namespace iss
