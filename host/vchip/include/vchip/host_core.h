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

  private:
    void step();
    // Most accesses find no interrupt to take: only the check is done in line.
    void take_interrupts() {
        if (chip_.nvic.anything_to_take())
            take_pending_interrupts();
    }
    void take_pending_interrupts();
    void pass_time(Time t);
    // A read as the poll detection compares it: address and answer in one.
    using PastRead = uint64_t;
    static PastRead past_read(uint32_t address, uint32_t value) {
        return uint64_t{address} << 32 | value;
    }
    static uint32_t address_of(PastRead r) { return static_cast<uint32_t>(r >> 32); }
    // The read `age` reads ago, 0 being the latest remembered.
    PastRead past(unsigned age) const { return past_[(latest_ - age) % past_.size()]; }
    unsigned poll_round() const;
    Time round_change(unsigned round) const;
    void remember(uint32_t address, uint32_t value) {
        latest_ = (latest_ + 1) % past_.size();
        past_[latest_] = past_read(address, value);
    }
    void forget_reads() { reads_ = 0; }

    Chip &chip_;
    Time deadline_ = kNever;
    bool stop_requested_ = false;
    int current_priority_ = Nvic::kThreadPriority;
    Handler handlers_[Nvic::kLines] = {};
    // The last reads, a ring: the latest at `latest_`. Those before it since a write, an
    // interrupt or a skip, at most 2 x kMaxPollRound - 1 of them, are `reads_`.
    std::array<PastRead, 2 * kMaxPollRound> past_{};
    unsigned latest_ = 0;
    unsigned reads_ = 0;
    uint64_t spin_ = 0;
    uint32_t access_hz_ = 0;  // the clock that access_time_ was worked out for
    Time access_time_ = 0;
    uint64_t accesses_ = 0;
    uint64_t interrupts_ = 0;
};

}  // namespace vchip

#endif
