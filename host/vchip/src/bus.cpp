#include "vchip/bus.h"

#include <cstdio>
#include <stdexcept>

namespace vchip {

Time Peripheral::next_change(uint32_t) const {
    return kAtNextEvent;
}

Bus::Mapping *Bus::slot(uint32_t address) {
    if (address - kPeripheralBase < kPeripheralSize) {
        return &pages_[(address - kPeripheralBase) / 0x400];
    }
    if (address - kCoreBase < kCoreSize) {
        return &pages_[kPeripheralPages + (address - kCoreBase) / 0x100];
    }
    if (address - kDebugBase < kDebugSize)
        return &pages_[kDebugPage];
    return nullptr;
}

const Bus::Mapping *Bus::find(uint32_t address) const {
    return const_cast<Bus *>(this)->slot(address);
}

void Bus::map(uint32_t base, uint32_t size, Peripheral &peripheral, ClockGate gate) {
    const uint32_t page = (base - kCoreBase < kCoreSize) ? 0x100 : 0x400;
    if (size == 0 || base % page != 0 || size % page != 0) {
        throw std::invalid_argument("bus mapping off its page boundaries");
    }
    for (uint32_t a = base; a < base + size; a += page) {
        Mapping *m = slot(a);
        if (m == nullptr) {
            throw std::invalid_argument("bus mapping outside the bus windows");
        }
        *m = Mapping{&peripheral, base, gate};
    }
    forget_admitted();
}

std::vector<Bus::Window> Bus::windows() const {
    std::vector<Window> out;
    for (unsigned i = 0; i < pages_.size(); ++i) {
        const Mapping &m = pages_[i];
        if (m.peripheral == nullptr)
            continue;
        const uint32_t page = i < kPeripheralPages || i == kDebugPage ? 0x400 : 0x100;
        if (!out.empty() && out.back().peripheral == m.peripheral && out.back().base == m.base) {
            out.back().size += page;
        } else {
            out.push_back({m.base, page, m.peripheral});
        }
    }
    return out;
}

namespace {
// The widths the silicon takes at a register declared `declared` wide. The APB peripherals whose
// registers are 16 bits (TIM, USART, SPI) take half-words and words alike: a word reads the
// register with its upper half 0, and a word written leaves only its lower half (RM0008, the
// register section of each: "can be accessed by half-words (16-bit) or words (32-bit)"). Bytes
// they are not said to take. Every other register takes its declared widths only: GPIO, AFIO,
// RCC and ADC are word registers ("have to be accessed by words (32-bit)"), FLASH's likewise, and
// the core's take what the ARMv7-M ARM lists for each.
uint8_t silicon_widths(uint32_t address, uint8_t declared) {
    if (address - Bus::kPeripheralBase < Bus::kPeripheralSize && declared == kHalf)
        return kHalf | kWord;
    return declared;
}

uint32_t low_bytes(uint32_t value, unsigned width) {
    return width < 4 ? value & ((1u << (8 * width)) - 1) : value;
}
}  // namespace

Bus::Admitted Bus::admit(uint32_t address, unsigned width, bool is_write, uint32_t value) {
    const Mapping *m = find(address);
    char detail[96];
    if (width_bit(width) == 0) {  // no such access on this bus: the models never see one
        std::snprintf(detail, sizeof detail, "%u-byte %s", width, is_write ? "write" : "read");
        findings_.record(FindingKind::WrongWidth, scheduler_.now(), address, width, detail);
        return {};
    }
    if (m == nullptr || m->peripheral == nullptr) {
        std::snprintf(detail, sizeof detail, "%s of 0x%X", is_write ? "write" : "read", value);
        findings_.record(FindingKind::NoRegister, scheduler_.now(), address, width, detail);
        return {};
    }
    const uint32_t offset = address - m->base;
    // A finding on the register at `offset`, named after its peripheral.
    const auto record = [&](FindingKind kind) {
        std::snprintf(detail, sizeof detail, "%s +0x%X", m->peripheral->name(), offset);
        findings_.record(kind, scheduler_.now(), address, width, detail);
    };
    const uint8_t declared = m->peripheral->register_widths(offset);
    if (declared == 0) {
        record(FindingKind::NoRegister);
        return {};
    }
    const uint8_t taken = silicon_widths(address, declared);
    // A width the silicon refuses still reaches the model, as the width it is: the manual does
    // not say what such an access does, and the model's answer is its own.
    bool clean = true;
    if ((taken & width_bit(width)) == 0) {
        record(FindingKind::WrongWidth);
        clean = false;
    } else if ((declared & width_bit(width)) == 0) {
        record(FindingKind::DeclaredWidth);
        clean = false;
    }
    if (gating_ != nullptr && !gating_->clocked(m->gate)) {
        record(is_write ? FindingKind::UnclockedWrite : FindingKind::UnclockedRead);
        return {};
    }
    // RM0008 does not say what a peripheral held in reset answers. The model keeps its
    // registers at their reset values: writes are lost, reads give the reset values.
    if (is_write && gating_ != nullptr && gating_->held_in_reset(m->gate))
        return {};
    // A word on a half-word register is the half-word, as the APB bridge hands it over.
    const bool halved = width == 4 && declared == kHalf;
    return {m, halved ? 2u : width, clean, declared};
}

Bus::Route Bus::route_afresh(uint32_t address, unsigned width, bool is_write, uint32_t value) {
    const uint64_t generation = gating_generation();  // as it stood when admitted
    const Admitted a = admit(address, width, is_write, value);
    if (a.mapping == nullptr)
        return {};
    unsigned page, slot;
    if (a.clean && locate(address, page, slot)) {
        Admission &known = admissions_[slot];
        if (known.generation != generation)
            known = {generation, 0, a.declared};
        known.clean |= access_key(width, is_write);
    }
    return {a.mapping->peripheral, address - a.mapping->base, a.width};
}

uint32_t Bus::read(uint32_t address, unsigned width) {
    const Route r = route(address, width, false, 0);
    uint32_t value = 0;
    if (r.peripheral != nullptr)
        value = low_bytes(r.peripheral->read(r.offset, r.width), r.width);
    if (observer_ != nullptr)
        observer_->accessed(address, width, value, false);
    return value;
}

void Bus::write(uint32_t address, unsigned width, uint32_t value) {
    const Route r = route(address, width, true, value);
    if (r.peripheral != nullptr)
        r.peripheral->write(r.offset, r.width, low_bytes(value, r.width));
    if (observer_ != nullptr)
        observer_->accessed(address, width, value, true);
}

void Bus::reset(ClockGate gate) {
    const Peripheral *last = nullptr;
    for (const Mapping &m : pages_) {
        if (m.peripheral == nullptr || m.peripheral == last || m.gate.bus != gate.bus ||
            (m.gate.bit & gate.bit) == 0)
            continue;
        last = m.peripheral;
        m.peripheral->reset();
    }
}

Time Bus::next_change(uint32_t address) const {
    const Mapping *m = find(address);
    if (m == nullptr || m->peripheral == nullptr ||
        (gating_ != nullptr && !gating_->clocked(m->gate))) {
        return kNever;  // reads 0 until the core changes something
    }
    const Time t = m->peripheral->next_change(address - m->base);
    return t == kAtNextEvent ? scheduler_.next_event_time() : t;
}

}  // namespace vchip
