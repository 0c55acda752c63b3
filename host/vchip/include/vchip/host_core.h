// Runs the host-built firmware on the virtual chip. Every register access of the firmware comes
// here: it costs a few core cycles of simulated time, lets due events fire, and gives pending
// interrupts their chance to preempt, so handlers run where the chip would run them. A poll that
// keeps reading the same answers, from one register or a short round of them, skips ahead to the
// time one of them can change.
#ifndef VCHIP_HOST_CORE_H
#define VCHIP_HOST_CORE_H

#include <array>
#include <cstdint>
#include <string>

#include "vchip/chip.h"

namespace vchip {

// Thrown through the firmware when the run's time is up; caught by run().
struct RunEnd {};
// Thrown when the firmware enters a handler that never returns.
struct FirmwareHalted {
    std::string why;
};

class HostCore {
  public:
    static constexpr unsigned kCyclesPerAccess = 4;  // a load or store with its loop around it
    // The longest round of reads taken for a poll: a wait on one register that also counts
    // milliseconds on another, say.
    static constexpr unsigned kMaxPollRound = 4;
    using Handler = void (*)();

    explicit HostCore(Chip &chip);  // becomes the core behind the register types
    ~HostCore();
    HostCore(const HostCore &) = delete;
    HostCore &operator=(const HostCore &) = delete;

    // Runs `entry` until it returns or simulated time reaches `until`. True if it returned.
    bool run(void (*entry)(), Time until);
    // Ends the present run at the firmware's next register access.
    void end_run() {
        stop_requested_ = true;
        deadline_ = chip_.now();
    }
    // Lets `delay` pass with the foreground idle (as in a wait), taking interrupts as they come.
    void idle_for(Time delay);
    // Interrupt handlers by line; the firmware's own are bound by default.
    void set_handler(int line, Handler handler) { handlers_[line] = handler; }

    uint32_t read(uint32_t address, unsigned width);
    void write(uint32_t address, unsigned width, uint32_t value);

    uint64_t accesses() const { return accesses_; }
    uint64_t interrupts_taken() const { return interrupts_; }
    Time longest_handler() const { return longest_handler_; }

  private:
    void step();
    void take_interrupts();
    void pass_time(Time t);
    struct PastRead {
        uint32_t address;
        uint32_t value;
    };
    unsigned poll_round(uint32_t address, uint32_t value) const;
    Time round_change(uint32_t address, unsigned round) const;
    void remember(uint32_t address, uint32_t value);
    void forget_reads() { reads_ = 0; }

    Chip &chip_;
    Time deadline_ = kNever;
    bool stop_requested_ = false;
    int current_priority_ = Nvic::kThreadPriority;
    Handler handlers_[Nvic::kLines] = {};
    // The last reads since a write, an interrupt or a skip, the latest first.
    std::array<PastRead, 2 * kMaxPollRound - 1> past_{};
    unsigned reads_ = 0;
    uint64_t spin_ = 0;
    uint32_t access_hz_ = 0;  // the clock that access_time_ was worked out for
    Time access_time_ = 0;
    uint64_t accesses_ = 0;
    uint64_t interrupts_ = 0;
    Time longest_handler_ = 0;
};

}  // namespace vchip

#endif
