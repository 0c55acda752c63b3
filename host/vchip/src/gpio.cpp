#include "vchip/gpio.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vchip {

namespace {
enum Offset : uint32_t {
    CRL = 0x00,
    CRH = 0x04,
    IDR = 0x08,
    ODR = 0x0C,
    BSRR = 0x10,
    BRR = 0x14,
    LCKR = 0x18
};
}  // namespace

Gpio::Gpio(char letter, Scheduler *scheduler) : scheduler_(scheduler) {
    std::snprintf(name_, sizeof name_, "GPIO%c", letter);
    last_levels_ = levels();
}

Gpio::~Gpio() = default;

bool Gpio::level(int pin) const {
    const uint32_t bit = 1u << pin;
    const uint8_t conf = config(pin);
    const uint8_t cnf = conf >> kCnfShift;
    if (conf & kMode) {  // output
        bool out = (regs_.odr & bit) != 0;
        if (conf & kCnf1) {
            // An alternate function whose peripheral does not drive it gives 0, open drain or not.
            const Alternate *alt = driver_of(pin);
            out = alt != nullptr && alt->driver->level(alt->line);
        }
        if (!(conf & kCnf0) || !out)
            return out;  // push-pull drives both levels; open drain only pulls low
        // Open drain with its N-MOS off releases the pin. In output mode the port's own pull
        // resistors are disconnected, so only the board or another device decides it.
        return outside_level(bit);
    }
    if (cnf == kAnalog)
        return false;  // analog: the Schmitt trigger is off and the input reads 0
    if (cnf == kPulled && !(driven_ & bit))
        return (regs_.odr & bit) != 0;  // pull-up or pull-down, chosen by ODR
    return outside_level(bit);
}

// A pin nothing on the chip holds: another device's drive, else the board's resistor, else it
// floats. A floating CMOS input could read either way; the model reads it as 0.
bool Gpio::outside_level(uint32_t bit) const {
    if (const OutsideDrive *closed = closed_form_[__builtin_ctz(bit)])
        return closed->level_at(scheduler_->now());
    if (driven_ & bit)
        return (driven_level_ & bit) != 0;
    if (pulled_ & bit)
        return (pull_level_ & bit) != 0;
    return false;
}

const Gpio::Alternate *Gpio::driver_of(int pin) const {
    for (const Alternate &alt : alternates_[pin]) {
        if (alt.driver->drives(alt.line))
            return &alt;
    }
    return nullptr;
}

Time Gpio::next_change(int pin) const {
    if (!is_alternate(pin))
        return kNever;
    const Alternate *alt = driver_of(pin);
    return alt == nullptr ? kNever : alt->driver->next_change(alt->line);
}

Time Gpio::next_change_after(int pin, Time t) const {
    if (!is_alternate(pin))
        return kNever;
    const Alternate *alt = driver_of(pin);
    return alt == nullptr ? kNever : alt->driver->next_change_after(alt->line, t);
}

void Gpio::track_edges(int pin) {
    if (scheduler_ == nullptr)
        throw std::logic_error("track_edges needs a port with a scheduler");
    if (edge_events_[pin] == nullptr) {
        edge_events_[pin] = std::make_unique<Event>(*scheduler_, [this, pin] { follow(pin); });
    }
    tracked_ |= 1u << pin;
    follow(pin);
}

// Brings a tracked pin's watchers up to date and arms its event for the next edge.
void Gpio::follow(int pin) {
    refresh(pin);
    Event &event = *edge_events_[pin];
    const Time next = next_change(pin);
    if (next == kNever) {
        event.cancel();
    } else {
        // A driver always answers strictly after now; never let a slip make this spin.
        event.schedule_at(std::max(next, scheduler_->now() + 1));
    }
}

void Gpio::follow_tracked() {
    follow_tracked(tracked_);
}

// Follows the tracked pins in `pins`; the others keep the edge they wait for. A pin nothing
// touched cannot have moved before that edge, nor can its next one have: it is not worked out
// again, only armed anew at the same time, so that ties with other events go as they did. Where
// it is already the last at that time, arming it anew would leave it just there.
void Gpio::follow_tracked(uint32_t pins) {
    for (uint32_t all = tracked_; all != 0; all &= all - 1) {
        const int pin = __builtin_ctz(all);
        Event &event = *edge_events_[pin];
        if ((pins >> pin) & 1 || (event.armed() && event.when() <= scheduler_->now()))
            follow(pin);
        else if (event.armed() && !scheduler_->last_at_its_time(event))
            event.schedule_at(event.when());
    }
}

uint32_t Gpio::levels() const {
    uint32_t v = 0;
    for (int pin = 0; pin < 16; ++pin) {
        if (level(pin))
            v |= 1u << pin;
    }
    return v;
}

void Gpio::refresh(int pin) {
    if (closed_form_[pin] != nullptr)
        return;  // its watchers hear it from the device itself
    const bool was = (last_levels_ >> pin) & 1;
    const bool now = level(pin);
    if (was == now)
        return;
    last_levels_ ^= 1u << pin;
    for (auto &listener : listeners_[pin])
        listener(now);
}

uint32_t Gpio::read(uint32_t offset, unsigned) {
    switch (offset) {
        case CRL:
            return regs_.crl;
        case CRH:
            return regs_.crh;
        case IDR:
            wake_at_closed_form_edge();
            return levels();
        case ODR:
            return regs_.odr;
        case LCKR:
            return read_lckr();
        default:
            return 0;  // BSRR and BRR read 0
    }
}

// RM0008 9.2.7: the lock key is LCKK written 1, 0, 1 with the same LCK[15:0], then read back:
// the first read still shows LCKK = 0 and completes the lock, the ones after show 1. LCK is
// frozen once the lock is on, and everything but the next reset is ignored.
uint32_t Gpio::read_lckr() {
    const uint32_t value = regs_.lck | (regs_.locked ? Registers::kLckk : 0);
    if (regs_.key_step == 3) {
        regs_.locked = true;
        regs_.key_step = 0;
    }
    return value;
}

void Gpio::write_lckr(uint32_t value) {
    if (regs_.locked)
        return;
    const uint32_t lck = value & kPins;
    const bool lckk = (value & Registers::kLckk) != 0;
    const bool same = lck == regs_.lck;
    regs_.lck = lck;
    // Expected next: 1 at step 0, 0 at step 1, 1 at step 2; anything else aborts the sequence,
    // and a write of 1 that aborts it starts a new one.
    if ((regs_.key_step == 1 && !lckk && same) || (regs_.key_step == 2 && lckk && same)) {
        ++regs_.key_step;
    } else {
        regs_.key_step = lckk ? 1 : 0;
    }
}

void Gpio::reset() {
    regs_ = Registers{};
    for (int pin = 0; pin < 16; ++pin)
        refresh(pin);
    follow_tracked();
}

void Gpio::write(uint32_t offset, unsigned, uint32_t value) {
    // Only the pins whose field or latch moved can change level.
    const auto fields_moved = [](uint32_t was, uint32_t now, int first_pin) {
        uint32_t pins = 0;
        for (int k = 0; k < 8; ++k) {
            if (((was ^ now) >> (4 * k)) & kPinConfig)
                pins |= 1u << (first_pin + k);
        }
        return pins;
    };
    // A locked pin keeps its four configuration bits.
    const auto keep_locked = [this](uint32_t was, uint32_t value, int first_pin) {
        uint32_t frozen = 0;
        for (int k = 0; k < 8 && regs_.locked; ++k) {
            if ((regs_.lck >> (first_pin + k)) & 1)
                frozen |= uint32_t{kPinConfig} << (4 * k);
        }
        return (value & ~frozen) | (was & frozen);
    };
    const uint32_t odr_was = regs_.odr;
    uint32_t moved = 0;
    switch (offset) {
        case CRL:
            value = keep_locked(regs_.crl, value, 0);
            moved = fields_moved(regs_.crl, value, 0);
            regs_.crl = value;
            break;
        case CRH:
            value = keep_locked(regs_.crh, value, 8);
            moved = fields_moved(regs_.crh, value, 8);
            regs_.crh = value;
            break;
        case ODR:
            regs_.odr = value & kPins;
            break;
        case BSRR:  // BS[15:0] set, BR[15:0] above them reset; set wins
            regs_.odr = (regs_.odr & ~(value >> 16)) | (value & kPins);
            break;
        case BRR:
            regs_.odr &= ~(value & kPins);
            break;
        case LCKR:
            write_lckr(value);
            return;
        default:
            return;
    }
    moved |= odr_was ^ regs_.odr;
    for (int pin = 0; moved >> pin; ++pin) {
        if ((moved >> pin) & 1)
            refresh(pin);
    }
    follow_tracked(moved);  // such a pin may have become, or stopped being, an alternate function
}

// The outside world moves one pin at a time: only that pin's level can change.
void Gpio::drive(int pin, bool high) {
    driven_ |= 1u << pin;
    driven_level_ = high ? (driven_level_ | 1u << pin) : (driven_level_ & ~(1u << pin));
    refresh(pin);
}

void Gpio::drive_closed_form(int pin, const OutsideDrive *drive) {
    if (drive != nullptr && scheduler_ == nullptr)
        throw std::logic_error("drive_closed_form needs a port with a scheduler");
    closed_form_[pin] = drive;
    refresh(pin);
}

// A core polling IDR asks again after each event: one at the next edge of a pin driven in closed
// form lets it see that edge when it happens, as it would have with an event per edge.
void Gpio::wake_at_closed_form_edge() {
    Time next = kNever;
    for (const OutsideDrive *closed : closed_form_) {
        if (closed != nullptr)
            next = std::min(next, closed->next_change_after(scheduler_->now()));
    }
    if (next == kNever)
        return;
    if (closed_form_wake_ == nullptr)
        closed_form_wake_ = std::make_unique<Event>(*scheduler_, [] {});
    closed_form_wake_->schedule_at(next);
}

void Gpio::release(int pin) {
    driven_ &= ~(1u << pin);
    refresh(pin);
}

void Gpio::set_board_pull(int pin, bool high) {
    pulled_ |= 1u << pin;
    pull_level_ = high ? (pull_level_ | 1u << pin) : (pull_level_ & ~(1u << pin));
    refresh(pin);
}

void Gpio::set_voltage(int pin, double volts) {
    for (auto &listener : voltage_listeners_)
        listener();
    volts_[pin] = volts;
}

void Gpio::watch(int pin, Listener listener) {
    for (const Alternate &alt : alternates_[pin])
        alt.driver->watchers_changing(alt.line);
    listeners_[pin].push_back(std::move(listener));
    for (const Alternate &alt : alternates_[pin])
        alt.driver->watchers_changed(alt.line);
}

void Gpio::attach_alternate(int pin, PinDriver *driver, int line) {
    alternates_[pin].push_back({driver, line});
    const auto known = std::find(hooked_.begin(), hooked_.end(), driver);
    const size_t k = static_cast<size_t>(known - hooked_.begin());
    if (known == hooked_.end()) {
        hooked_.push_back(driver);
        hooked_pins_.push_back(0);
        // Only the pins it may drive can have moved.
        driver->on_outputs_moved([this, k] {
            if (tracked_ != 0)
                follow_tracked(hooked_pins_[k]);
        });
    }
    hooked_pins_[k] |= 1u << pin;
}

}  // namespace vchip
