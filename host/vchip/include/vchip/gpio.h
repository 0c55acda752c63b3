// An F1-style GPIO port: per-pin configuration fields, input, output latch and set/reset
// register, with the pin levels open to the world outside the chip.
#ifndef VCHIP_GPIO_H
#define VCHIP_GPIO_H

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "vchip/peripheral.h"
#include "vchip/scheduler.h"

namespace vchip {

// A peripheral output that reaches a pin configured as an alternate function.
class PinDriver {
  public:
    virtual ~PinDriver() = default;
    virtual bool drives(int line) const = 0;  // is the output enabled
    virtual bool level(int line) const = 0;   // its level now
    // The first change strictly after `t` (not before now), if no register is touched.
    virtual Time next_change_after(int line, Time t) const = 0;
    // When its level next changes if the core touches nothing; kNever if it holds.
    Time next_change(int line) const { return next_change_after(line, 0); }

    // Someone is about to watch a pin it drives, then has begun to: a driver that leaves out
    // edges nobody heard brings the watchers it has up to date first, so that the new one
    // starts from the level now, then follows the edges for all of them.
    virtual void watchers_changing(int /*line*/) {}
    virtual void watchers_changed(int /*line*/) {}

    // The ports it drives hear, through this, that its outputs may have moved (a register write
    // changed what the lines will do), so that they can follow the edges they track.
    void on_outputs_moved(std::function<void()> listener) {
        moved_listeners_.push_back(std::move(listener));
    }

  protected:
    void outputs_moved() const {
        for (const auto &listener : moved_listeners_)
            listener();
    }

  private:
    std::vector<std::function<void()>> moved_listeners_;
};

// A device outside the chip that knows its drive of a pin ahead, in closed form: the port reads
// the level from it at the instant asked, with no event per edge. Only for a pin whose watchers
// hear the device some other way (the USART takes the peer's characters whole).
class OutsideDrive {
  public:
    virtual ~OutsideDrive() = default;
    virtual bool level_at(Time t) const = 0;
    // The first change strictly after `t` that is known now; kNever if none.
    virtual Time next_change_after(Time t) const = 0;
};

class Gpio : public Peripheral {
  public:
    using Listener = std::function<void(bool level)>;
    // A pin's four bits in CRL or CRH: MODE[1:0], 0 for an input, else an output's speed, and
    // CNF[1:0] above them, whose meaning the mode decides.
    static constexpr uint8_t kPinConfig = 0xF;
    static constexpr uint8_t kMode = 0x3;
    static constexpr uint8_t kCnfShift = 2;
    static constexpr uint8_t kCnf0 = 1u << 2;  // output: open drain (else push-pull)
    static constexpr uint8_t kCnf1 = 1u << 3;  // output: alternate function (else the latch)
    enum InputCnf : uint8_t { kAnalog = 0, kFloating = 1, kPulled = 2 };
    static constexpr uint32_t kPins = 0xFFFF;  // one bit per pin: IDR, ODR, BSRR's halves, LCK

    // `scheduler` is needed only to track the edges of alternate-function outputs.
    explicit Gpio(char letter, Scheduler *scheduler = nullptr);
    ~Gpio() override;
    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override {
        return word_every_four(offset, 0x18);
    }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;

    // The world outside: a device drives a pin, or lets it go back to its pull.
    void drive(int pin, bool level);
    void release(int pin);
    // The pin follows `drive` (null: back to the level drive() gave it). Its watchers hear
    // nothing of its edges meanwhile; a read of IDR sees its true level, and a core polling IDR
    // is woken at its next edge.
    void drive_closed_form(int pin, const OutsideDrive *drive);
    // A resistor on the board that holds an undriven pin; without one a floating input reads 0.
    void set_board_pull(int pin, bool level);
    void set_voltage(int pin, double volts);
    double voltage(int pin) const { return volts_[pin]; }
    // Called just before any pin's voltage changes, so that a converter sampling the port can
    // finish its conversions at the old voltages first.
    void on_voltage_change(std::function<void()> listener) {
        voltage_listeners_.push_back(std::move(listener));
    }

    bool level(int pin) const;
    // The pin's four-bit CNF:MODE field. Inline: every level and every driver's look at its
    // pins asks for it.
    uint8_t config(int pin) const {
        const uint32_t reg = pin < 8 ? regs_.crl : regs_.crh;
        return static_cast<uint8_t>((reg >> ((pin % 8) * 4)) & kPinConfig);
    }
    bool is_output(int pin) const { return (config(pin) & kMode) != 0; }
    bool is_alternate(int pin) const { return is_output(pin) && (config(pin) & kCnf1) != 0; }
    uint32_t odr() const { return regs_.odr; }

    // Edges of a pin's level as configuration, latch and outside drive make it. Alternate
    // functions report their own edges through refresh().
    void watch(int pin, Listener listener);
    // Whether anyone listens to the pin's edges: models skip detail nobody would see.
    bool watched(int pin) const { return !listeners_[pin].empty(); }
    size_t watchers(int pin) const { return listeners_[pin].size(); }
    bool tracked(int pin) const { return (tracked_ >> pin) & 1u; }
    void attach_alternate(int pin, PinDriver *driver, int line);
    void refresh(int pin);
    // When the pin's level next changes if nothing but time passes; kNever if it holds, or if
    // only an outside device could change it.
    Time next_change(int pin) const;
    // The same, strictly after `t` (not before now).
    Time next_change_after(int pin, Time t) const;
    // From now on the pin's watchers hear every edge of its alternate-function output at the
    // exact time it happens. Costs one event per edge, so only pins someone watches closely.
    void track_edges(int pin);

  private:
    // The register-offset overload stays reachable through Peripheral (the bus calls it); here
    // a pin number always means a pin.
    using Peripheral::next_change;

    struct Alternate {
        PinDriver *driver;
        int line;
    };
    // The first alternate function attached to the pin whose output is enabled; null if none.
    const Alternate *driver_of(int pin) const;
    uint32_t levels() const;
    bool outside_level(uint32_t bit) const;
    uint32_t read_lckr();
    void write_lckr(uint32_t value);
    void follow_tracked();
    void follow_tracked(uint32_t pins);
    void follow(int pin);
    void wake_at_closed_form_edge();

    char name_[6];
    // The registers at their reset values, with the lock's state: a reset assigns a fresh one.
    struct Registers {
        static constexpr uint32_t kFloatingInputs = 0x44444444;  // CNF 01, MODE 00 on every pin
        static constexpr uint32_t kLckk = 1u << 16;
        uint32_t crl = kFloatingInputs, crh = kFloatingInputs;
        uint32_t odr = 0;
        uint32_t lck = 0;
        bool locked = false;
        int key_step = 0;  // lock key writes done in the right order, 3 when a read completes it
    };
    Registers regs_;
    uint32_t driven_ = 0, driven_level_ = 0;
    uint32_t pulled_ = 0, pull_level_ = 0;
    uint32_t last_levels_ = 0;
    std::array<double, 16> volts_{};
    std::array<std::vector<Alternate>, 16> alternates_;
    std::array<std::vector<Listener>, 16> listeners_;
    std::vector<std::function<void()>> voltage_listeners_;
    Scheduler *scheduler_;
    std::vector<const PinDriver *> hooked_;
    std::vector<uint32_t> hooked_pins_;  // the pins each of hooked_ is attached to
    uint32_t tracked_ = 0;
    std::array<std::unique_ptr<Event>, 16> edge_events_;
    std::array<const OutsideDrive *, 16> closed_form_{};
    std::unique_ptr<Event> closed_form_wake_;
};

}  // namespace vchip

#endif
