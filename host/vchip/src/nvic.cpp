#include "vchip/nvic.h"

namespace vchip {

// Offsets from 0xE000E100: ISER 0x000, ICER 0x080, ISPR 0x100, ICPR 0x180, IABR 0x200, IP 0x300.
uint8_t Nvic::register_widths(uint32_t offset) const {
    if (offset < 0x220) {
        return (offset % 0x80 < 0x20) ? word_every_four(offset, 0x21C) : 0;
    }
    if (offset >= 0x300 && offset < 0x300 + 60) {  // IPR: byte, half-word or word
        return static_cast<uint8_t>(kByte | ((offset % 2 == 0) ? kHalf : 0) |
                                    ((offset % 4 == 0) ? kWord : 0));
    }
    return 0;
}

uint32_t Nvic::read(uint32_t offset, unsigned width) {
    if (offset < 0x220) {
        const uint32_t index = (offset % 0x80) / 4;
        switch (offset / 0x80) {
            case 0:
            case 1:
                return word_of(regs_.enabled, index);
            case 2:
            case 3:
                return word_of(regs_.pending, index);
            default:
                return word_of(regs_.active, index);
        }
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t line = offset - 0x300 + i;
        if (line < kLines)
            value |= uint32_t{regs_.priority[line]} << (8 * i);
    }
    return value;
}

void Nvic::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset < 0x220) {
        const Mask m = mask_of((offset % 0x80) / 4, value);
        switch (offset / 0x80) {
            case 0:
                regs_.enabled |= m;
                break;
            case 1:
                regs_.enabled &= ~m;
                break;
            case 2:
                pend(m);
                break;
            case 3:
                regs_.pending &= ~m | (level_ & ~regs_.active);
                break;  // a standing request pends again
            default:
                break;  // IABR is read-only
        }
        return;
    }
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t line = offset - 0x300 + i;
        if (line < kLines)
            regs_.priority[line] = static_cast<uint8_t>((value >> (8 * i)) & kPriorityBits);
    }
}

void Nvic::set_level(int line, bool high) {
    const Mask bit = Mask{1} << line;
    level_ = high ? (level_ | bit) : (level_ & ~bit);
    if (high && !(regs_.active & bit))
        pend(bit);
}

void Nvic::pend(Mask m) {
    for (Mask fresh = m & ~regs_.pending & kAll; fresh != 0; fresh &= fresh - 1)
        pended_at_[__builtin_ctzll(fresh)] = clock_ != nullptr ? clock_->now() : 0;
    regs_.pending |= m;
}

// ARMv7-M ARM B1.5.4: only the group priority preempts; among the pending, the whole priority
// and then the lowest exception number pick the one taken. The STM32F103 implements the
// priority's four upper bits, so PRIGROUP 0 to 3 all leave the whole of it to the group.
int Nvic::next_to_take(int current_priority) const {
    // Only the set bits, lowest line first: the loop runs once per candidate, not per line.
    int best = -1;
    for (Mask candidates = regs_.pending & regs_.enabled & ~regs_.active & kAll; candidates != 0;
         candidates &= candidates - 1) {
        const int line = __builtin_ctzll(candidates);
        if (best < 0 || priority(line) < priority(best))
            best = line;
    }
    if (best < 0 || group_priority(priority(best)) >= group_priority(current_priority))
        return -1;
    return best;
}

int Nvic::running() const {
    int best = -1;
    for (int line = 0; line < kLines && regs_.active >> line; ++line) {
        if (((regs_.active >> line) & 1) && (best < 0 || priority(line) < priority(best)))
            best = line;
    }
    return best;
}

int Nvic::most_urgent_pending() const {
    return next_to_take(kThreadPriority + 1);
}

void Nvic::activate(int line) {
    const Mask bit = Mask{1} << line;
    regs_.pending &= ~bit;
    regs_.active |= bit;
}

void Nvic::entry_taken_over(int line) {
    const Mask bit = Mask{1} << line;
    regs_.active &= ~bit;
    regs_.pending |= bit;
}

void Nvic::deactivate(int line) {
    const Mask bit = Mask{1} << line;
    regs_.active &= ~bit;
    if (level_ & bit)
        pend(bit);
}

namespace {
// Offsets from 0xE000ED00.
enum ScbOffset : uint32_t {
    CPUID = 0x00,
    ICSR = 0x04,
    VTOR = 0x08,
    AIRCR = 0x0C,
    SCR = 0x10,
    CCR = 0x14,
    SHPR1 = 0x18,
    SHCSR = 0x24,
    CFSR = 0x28,
    HFSR = 0x2C,
    DFSR = 0x30,
    MMFAR = 0x34,
    BFAR = 0x38,
    AFSR = 0x3C
};
}  // namespace

uint8_t Scb::register_widths(uint32_t offset) const {
    if (offset >= SHPR1 && offset < SHCSR) {
        return static_cast<uint8_t>(kByte | ((offset % 4 == 0) ? kWord : 0));
    }
    return word_every_four(offset, AFSR);
}

uint32_t Scb::read(uint32_t offset, unsigned width) {
    switch (offset) {
        case CPUID:
            return 0x411FC231;  // Cortex-M3 r1p1, as on this chip
        case ICSR: {
            // VECTACTIVE, RETTOBASE, VECTPENDING and ISRPENDING follow the controller; only
            // interrupt lines are modelled, so the exception numbers are 16 and above.
            uint32_t icsr = regs_.icsr;
            if (nvic_ != nullptr) {
                const int running = nvic_->running(), next = nvic_->most_urgent_pending();
                if (running >= 0)
                    icsr |= static_cast<uint32_t>(16 + running);
                if (nvic_->active_count() <= 1)
                    icsr |= kRettobase;  // nothing else active to return to
                if (next >= 0)
                    icsr |= static_cast<uint32_t>(16 + next) << kVectpendingShift;
                if (nvic_->any_pending())
                    icsr |= kIsrpending;
            }
            return icsr;
        }
        case VTOR:
            return regs_.vtor;
        case AIRCR:
            return uint32_t{kVectkeystat} << kVectkeyShift | (regs_.prigroup << kPrigroupShift);
        case SCR:
            return regs_.scr;
        case CCR:
            return regs_.ccr;
        case SHCSR:
            return regs_.shcsr;
        case CFSR:
            return regs_.cfsr;
        case HFSR:
            return regs_.hfsr;
        case DFSR:
            return regs_.dfsr;
        case MMFAR:
            return regs_.mmfar;
        case BFAR:
            return regs_.bfar;
        case AFSR:
            return regs_.afsr;
        default:
            break;
    }
    // SHPR1 to SHPR3, a byte a handler; what an access reaches past SHPR3's end reads 0.
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t at = offset + i - SHPR1;
        if (at < regs_.shp.size())
            value |= uint32_t{regs_.shp[at]} << (8 * i);
    }
    return value;
}

void Scb::write(uint32_t offset, unsigned width, uint32_t value) {
    switch (offset) {
        case CPUID:
            return;  // read-only
        case ICSR:
            regs_.icsr = value & Registers::kIcsrWritable;
            return;
        case VTOR:
            regs_.vtor = value & kTbloff;
            return;
        case AIRCR:
            // Written only with VECTKEY 0x05FA in the top half. VECTRESET, VECTCLRACTIVE and
            // SYSRESETREQ are not modelled: those bits are ignored.
            if ((value >> kVectkeyShift) == kVectkey) {
                regs_.prigroup = (value & kPrigroup) >> kPrigroupShift;
                if (nvic_ != nullptr)
                    nvic_->set_priority_grouping(regs_.prigroup);
            }
            return;
        case SCR:
            regs_.scr = value & Registers::kScrWritable;
            return;
        case CCR:
            regs_.ccr = value & Registers::kCcrWritable;
            return;
        case SHCSR:
            regs_.shcsr = value & Registers::kShcsrWritable;
            return;
        case CFSR:
            regs_.cfsr &= ~value;
            return;
        case HFSR:
            regs_.hfsr &= ~value;
            return;
        case DFSR:
            regs_.dfsr &= ~value;
            return;
        case MMFAR:
            regs_.mmfar = value;
            return;
        case BFAR:
            regs_.bfar = value;
            return;
        case AFSR:
            regs_.afsr = value;
            return;
        default:
            break;
    }
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t at = offset + i - SHPR1;
        if (at < regs_.shp.size())
            regs_.shp[at] = static_cast<uint8_t>((value >> (8 * i)) & Nvic::kPriorityBits);
    }
}

}  // namespace vchip
