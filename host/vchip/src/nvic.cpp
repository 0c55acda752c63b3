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
                return word_of(enabled_, index);
            case 2:
            case 3:
                return word_of(pending_, index);
            default:
                return word_of(active_, index);
        }
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t line = offset - 0x300 + i;
        if (line < kLines)
            value |= uint32_t{priority_[line]} << (8 * i);
    }
    return value;
}

void Nvic::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset < 0x220) {
        const Mask m = mask_of((offset % 0x80) / 4, value);
        switch (offset / 0x80) {
            case 0:
                enabled_ |= m;
                break;
            case 1:
                enabled_ &= ~m;
                break;
            case 2:
                pending_ |= m;
                break;
            case 3:
                pending_ &= ~m | (level_ & ~active_);
                break;  // a standing request pends again
            default:
                break;  // IABR is read-only
        }
        return;
    }
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t line = offset - 0x300 + i;
        if (line < kLines)
            priority_[line] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0);
    }
}

void Nvic::set_level(int line, bool high) {
    const Mask bit = Mask{1} << line;
    level_ = high ? (level_ | bit) : (level_ & ~bit);
    if (high && !(active_ & bit))
        pending_ |= bit;
}

// ARMv7-M ARM B1.5.4: only the group priority preempts; among the pending, the whole priority
// and then the lowest exception number pick the one taken. The STM32F103 implements the
// priority's four upper bits, so PRIGROUP 0 to 3 all leave the whole of it to the group.
int Nvic::next_to_take(int current_priority) const {
    // Only the set bits, lowest line first: the loop runs once per candidate, not per line.
    int best = -1;
    for (Mask candidates = pending_ & enabled_ & ~active_ & kAll; candidates != 0;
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
    for (int line = 0; line < kLines && active_ >> line; ++line) {
        if (((active_ >> line) & 1) && (best < 0 || priority(line) < priority(best)))
            best = line;
    }
    return best;
}

int Nvic::most_urgent_pending() const {
    return next_to_take(kThreadPriority + 1);
}

void Nvic::activate(int line) {
    const Mask bit = Mask{1} << line;
    pending_ &= ~bit;
    active_ |= bit;
}

void Nvic::entry_taken_over(int line) {
    const Mask bit = Mask{1} << line;
    active_ &= ~bit;
    pending_ |= bit;
}

void Nvic::deactivate(int line) {
    const Mask bit = Mask{1} << line;
    active_ &= ~bit;
    if (level_ & bit)
        pending_ |= bit;
}

// Offsets from 0xE000ED00.
uint8_t Scb::register_widths(uint32_t offset) const {
    if (offset >= 0x18 && offset < 0x24) {
        return static_cast<uint8_t>(kByte | ((offset % 4 == 0) ? kWord : 0));
    }
    return word_every_four(offset, 0x3C);
}

uint32_t Scb::read(uint32_t offset, unsigned width) {
    switch (offset) {
        case 0x00:
            return 0x411FC231;  // Cortex-M3 r1p1, as on this chip
        case 0x04: {
            // VECTACTIVE, RETTOBASE, VECTPENDING and ISRPENDING follow the controller; only
            // interrupt lines are modelled, so the exception numbers are 16 and above.
            uint32_t icsr = icsr_;
            if (nvic_ != nullptr) {
                const int running = nvic_->running(), next = nvic_->most_urgent_pending();
                if (running >= 0)
                    icsr |= static_cast<uint32_t>(16 + running);
                if (nvic_->active_count() <= 1)
                    icsr |= 1u << 11;  // RETTOBASE: nothing else active to return to
                if (next >= 0)
                    icsr |= static_cast<uint32_t>(16 + next) << 12;
                if (nvic_->any_pending())
                    icsr |= 1u << 22;
            }
            return icsr;
        }
        case 0x08:
            return vtor_;
        case 0x0C:
            return 0xFA050000u | (prigroup_ << 8);
        case 0x10:
            return scr_;
        case 0x14:
            return ccr_;
        case 0x24:
            return shcsr_;
        case 0x28:
            return cfsr_;
        case 0x2C:
            return hfsr_;
        case 0x30:
            return dfsr_;
        case 0x34:
            return mmfar_;
        case 0x38:
            return bfar_;
        case 0x3C:
            return afsr_;
        default:
            break;
    }
    // SHPR1 to SHPR3, a byte a handler; what an access reaches past SHPR3's end reads 0.
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t at = offset + i - 0x18;
        if (at < shp_.size())
            value |= uint32_t{shp_[at]} << (8 * i);
    }
    return value;
}

void Scb::write(uint32_t offset, unsigned width, uint32_t value) {
    switch (offset) {
        case 0x00:
            return;  // CPUID is read-only
        case 0x04:
            icsr_ = value & 0x9E000000;
            return;
        case 0x08:
            vtor_ = value & 0x3FFFFF80;
            return;
        case 0x0C:
            // Written only with VECTKEY 0x05FA in the top half. VECTRESET, VECTCLRACTIVE and
            // SYSRESETREQ are not modelled: those bits are ignored.
            if ((value >> 16) == 0x05FA) {
                prigroup_ = (value >> 8) & 0x7;
                if (nvic_ != nullptr)
                    nvic_->set_priority_grouping(prigroup_);
            }
            return;
        case 0x10:
            scr_ = value & 0x16;
            return;
        case 0x14:
            ccr_ = value & 0x31B;
            return;
        case 0x24:
            shcsr_ = value & 0x70000;
            return;
        case 0x28:
            cfsr_ &= ~value;
            return;
        case 0x2C:
            hfsr_ &= ~value;
            return;
        case 0x30:
            dfsr_ &= ~value;
            return;
        case 0x34:
            mmfar_ = value;
            return;
        case 0x38:
            bfar_ = value;
            return;
        case 0x3C:
            afsr_ = value;
            return;
        default:
            break;
    }
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t at = offset + i - 0x18;
        if (at < shp_.size())
            shp_[at] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0);
    }
}

}  // namespace vchip
