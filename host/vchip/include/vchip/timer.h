// A general-purpose (TIM2 to TIM4) or advanced (TIM1) timer: time base with prescaler, preload
// and repetition counter, four output-compare channels driving their pins, and the quadrature
// encoder interface fed by TI1/TI2.
//
// The counter is not stepped tick by tick: the model keeps the state of its last look and, on
// each access or query, works out in closed form what the clock did since. Events are armed only
// where an interrupt request must rise at a given time.
//
// Not modelled: down and centre-aligned counting, input capture, the slave modes other than the
// encoder (they count as the internal clock), input filters, DMA requests, dead time and break.
#ifndef VCHIP_TIMER_H
#define VCHIP_TIMER_H

#include <array>
#include <cstdint>

#include "vchip/gpio.h"
#include "vchip/nvic.h"
#include "vchip/rcc.h"
#include "vchip/time.h"

namespace vchip {

// Picoseconds to cycles of a clock and back, exactly as time_to_cycles and cycles_to_time_up
// count them, through the rate over kS in lowest terms: a 64-bit multiply and divide where they
// need 128 bits (at 72 MHz, past a quarter of a second).
class ClockRatio {
  public:
    void set(uint64_t hz);
    uint64_t hz() const { return hz_; }
    uint64_t cycles(Time t) const {
        return t <= time_max_ ? t * num_ / den_ : time_to_cycles(t, hz_);
    }
    Time time_up(uint64_t cycles) const {
        return cycles <= cycle_max_ && num_ != 0 ? (cycles * den_ + num_ - 1) / num_
                                                 : cycles_to_time_up(cycles, hz_);
    }

  private:
    uint64_t hz_ = 0;
    uint64_t num_ = 0, den_ = 1;      // hz / kS
    uint64_t time_max_ = UINT64_MAX;  // the largest time whose product with num_ fits
    uint64_t cycle_max_ = 0;          // the largest count whose product with den_ fits
};

// A channel's bits in a timer's CCER, for channels 1 to `n`: channel x's at 4 (x - 1).
constexpr uint16_t ccer_on_channels(uint16_t bits, int n) {
    return n == 0 ? 0
                  : static_cast<uint16_t>(bits << (4 * (n - 1)) | ccer_on_channels(bits, n - 1));
}

class Timer : public Peripheral, public PinDriver {
  public:
    // `advanced`: TIM1, with RCR and BDTR and its clock from APB2. A general-purpose timer asks
    // for every interrupt on `irq_line`; TIM1 has four lines from `irq_line` on, in the order of
    // the vector table: break, update, trigger and commutation, capture/compare. `irq_line` < 0:
    // its requests go to no line this model serves.
    Timer(const char *name, Scheduler &scheduler, Rcc &rcc, Nvic &nvic, bool advanced,
          int irq_line);
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override;
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    Time next_change(uint32_t offset) const override;

    // Output-compare channels 1 to 4, as seen by the pins.
    bool drives(int line) const override;
    bool level(int line) const override;
    Time next_change_after(int line, Time t) const override;

    // TI1 (channel 1) or TI2 (channel 2) changed at its pin.
    void input_changed(int channel, bool level);

    // For tests and tools, without a bus access.
    uint16_t counter() const { return now_state().cnt; }
    uint16_t active_compare(int channel) const { return now_state().ccr[channel - 1]; }
    uint16_t active_prescaler() const { return now_state().psc; }

  private:
    static constexpr uint64_t kForever = UINT64_MAX;

    enum Cr1 : uint16_t {
        kCen = 1u << 0,
        kUdis = 1u << 1,
        kUrs = 1u << 2,
        kOpm = 1u << 3,
        kDir = 1u << 4,
        kCms = 0x3u << 5,  // CMS[1:0]
        kArpe = 1u << 7,
        kCkd = 0x3u << 8,  // CKD[1:0]
    };
    enum Cr2 : uint16_t {
        kCcpc = 1u << 0,
        kCcus = 1u << 2,
        kCcds = 1u << 3,
        kMms = 0x7u << 4,  // MMS[2:0]
        kTi1s = 1u << 7,
        kOis1 = 1u << 8,
        kOis1n = 1u << 9,
        kOis2 = 1u << 10,
        kOis2n = 1u << 11,
        kOis3 = 1u << 12,
        kOis3n = 1u << 13,
        kOis4 = 1u << 14,
    };
    enum Smcr : uint16_t {
        kSms = 0x7u << 0,  // SMS[2:0]
        kTs = 0x7u << 4,   // TS[2:0]
        kMsm = 1u << 7,
        kEtf = 0xFu << 8,    // ETF[3:0]
        kEtps = 0x3u << 12,  // ETPS[1:0]
        kEce = 1u << 14,
        kEtp = 1u << 15,
    };
    // DIER, SR and EGR share their low bits: bit 0 the update, bits 1 to 4 the channels (CCxIE,
    // CCxIF, CCxG: `kCc1 << x`), then commutation, trigger and break.
    enum Events : uint16_t {
        kUpdate = 1u << 0,  // UIE, UIF, UG
        kCc1 = 1u << 1,
        kChannelEvents = 0xFu << 1,  // CC1 to CC4
        kCom = 1u << 5,              // COMIE, COMIF, COMG: TIM1 only
        kTrigger = 1u << 6,          // TIE, TIF, TG
        kBreak = 1u << 7,            // BIE, BIF, BG: TIM1 only
        kUde = 1u << 8,              // DIER: the DMA requests from here on
        kCcDe = 0xFu << 9,           // CC1DE to CC4DE
        kComde = 1u << 13,
        kTde = 1u << 14,
    };
    static constexpr uint16_t kUif = kUpdate;
    static constexpr uint16_t kCcFlags = kChannelEvents;  // CC1IF to CC4IF
    // Each channel's byte in CCMR1 (channels 1 and 2) or CCMR2 (3 and 4), compare mode.
    enum Ccmr : uint16_t {
        kCcs = 0x3u << 0,  // CCxS[1:0]: 00 an output, else an input
        kOcpe = 1u << 3,
        kOcmShift = 4,
        kOcm = 0x7u << kOcmShift,  // OCxM[2:0]
        kCcmrChannel = 8,          // the second channel's byte starts there
    };
    // Each channel's four bits in CCER, channel x's at 4 (x - 1).
    enum Ccer : uint16_t {
        kCce = 1u << 0,
        kCcp = 1u << 1,
        kCcne = 1u << 2,
        kCcnp = 1u << 3,
        kCcerChannel = 4,
    };
    static constexpr uint16_t kMoe = 1u << 15;  // BDTR
    static constexpr uint8_t kChannels = 0xF;   // one bit per channel
    static constexpr uint16_t kCounterTop = 0xFFFF;

    // What changes as the counter runs: the counter, the prescaler counter, the shadow registers
    // loaded at update events and the reference outputs of the match-driven modes.
    // Laid out without padding, so that two states compare as bytes.
    struct State {
        uint32_t presc = 0;
        uint16_t cnt = 0;
        uint16_t psc = 0;
        uint16_t arr = kCounterTop;  // ARR resets to all ones
        std::array<uint16_t, 4> ccr{};
        uint8_t rep = 0;
        bool cen = false;
        std::array<bool, 4> ref{};
    };
    // What happened on the way.
    struct Tally {
        uint64_t updates = 0;
        uint8_t matched = 0;  // channels whose compare matched at least once
    };

    // The registers at their reset values, with the bits software can write, which differ on
    // the advanced timer: a reset assigns a fresh one. CEN lives in the counting state.
    struct Registers {
        // CR1 as written, but for CEN and DIR: DIR is read-only in encoder mode.
        static constexpr uint16_t kCr1Kept = kUdis | kUrs | kOpm | kCms | kArpe | kCkd;
        static constexpr uint16_t kCr2Writable = kCcds | kMms | kTi1s;
        static constexpr uint16_t kCr2AdvancedWritable =
            kCr2Writable | kCcpc | kCcus | kOis1 | kOis1n | kOis2 | kOis2n | kOis3 | kOis3n | kOis4;
        static constexpr uint16_t kSmcrWritable = kSms | kTs | kMsm | kEtf | kEtps | kEce | kEtp;
        static constexpr uint16_t kDierWritable =
            kUpdate | kChannelEvents | kTrigger | kUde | kCcDe | kTde;
        static constexpr uint16_t kDierAdvancedWritable = kDierWritable | kCom | kBreak | kComde;
        // EGR's bits that set their flags in SR (UG sets UIF through the update event).
        static constexpr uint16_t kEgrFlags = kChannelEvents | kTrigger;
        static constexpr uint16_t kEgrAdvancedFlags = kEgrFlags | kCom | kBreak;
        // The flags that make interrupt requests.
        static constexpr uint16_t kInterruptFlags = kUpdate | kChannelEvents | kTrigger;
        static constexpr uint16_t kAdvancedInterruptFlags = kInterruptFlags | kCom | kBreak;
        static constexpr uint16_t kCcerWritable = ccer_on_channels(kCce | kCcp, 4);
        // Channel 4 has no complementary output.
        static constexpr uint16_t kCcerAdvancedWritable =
            ccer_on_channels(kCce | kCcp | kCcne | kCcnp, 3) | kCcerWritable;
        static constexpr uint16_t kRcrWritable = 0xFF;                     // REP[7:0]
        static constexpr uint16_t kDcrWritable = 0x1Fu << 0 | 0x1Fu << 8;  // DBA[4:0], DBL[4:0]

        State state;  // CNT, the prescaler counter, the shadow registers and the references
        uint16_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, sr = 0;
        uint16_t ccmr1 = 0, ccmr2 = 0, ccer = 0;
        uint16_t psc = 0, arr = kCounterTop, rcr = 0;
        std::array<uint16_t, 4> ccr{};
        uint16_t bdtr = 0, dcr = 0, dmar = 0;
    };

    uint32_t clock_hz() const;
    const ClockRatio &ratio() const;
    uint64_t cycles_at(Time t) const;
    Time time_of_cycle(uint64_t cycle) const;
    State now_state() const;
    State state_after(uint64_t cycles) const;  // `cycles` past the billed ones
    void forget_looks() const;
    void sync();
    void rebase();

    // The counting engine, on any copy of the state.
    bool time_driven(const State &s) const;
    void run(State &s, uint64_t cycles, Tally &tally) const;
    uint64_t ticks_to_stretch_end(const State &s) const;
    uint8_t counted_channels() const;
    void count_within(State &s, uint64_t ticks, uint8_t counted, Tally &tally) const;
    void boundary_tick(State &s, uint8_t counted, Tally &tally) const;
    void overflow(State &s, Tally &tally) const;
    void update_event(State &s, Tally &tally) const;
    void note_matches(State &s, int ch, uint64_t count, Tally &tally) const;
    void decode_channels();
    uint64_t ticks_to_cycles(const State &s, uint64_t ticks) const;
    uint64_t cycles_to_update(const State &s) const;
    uint64_t ticks_to_value(const State &s, uint32_t value) const;
    uint64_t cycles_to_match(State s, int ch) const;

    // Channels.
    unsigned mode(int ch) const;
    bool is_output(int ch) const;
    bool reference(const State &s, int ch) const;
    bool output(const State &s, int ch) const;
    void latch_references();

    // Encoder interface.
    unsigned encoder_mode() const;
    bool ti(int input) const;
    void encoder_step(bool up);

    void force_update();
    void apply(const Tally &tally);
    void update_irq();
    void reschedule();
    Time next_flag_time(uint16_t flags) const;

    // Output edges.
    bool search_edge(int ch, State &s, uint64_t &total) const;
    static bool same_state(const State &a, const State &b);
    bool recall_edge(int ch, State &s, uint64_t &total) const;
    void remember_edge(int ch, const State &from, uint64_t cycles, const State &at_edge) const;
    void forget_edges();

    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    Nvic &nvic_;
    const bool advanced_;
    const int irq_line_;
    Event irq_event_;
    Event moved_event_;

    mutable ClockRatio ratio_;  // for the rate last seen
    // Time base: cycles of the timer clock counted from `anchor_`, of which `billed_` are done.
    Time anchor_ = 0;
    uint64_t billed_ = 0;

    Registers regs_;
    // Per channel: its CCMR output mode, or -1 for an input; worked out from CCMR1 and CCMR2.
    std::array<int8_t, 4> match_mode_{};
    uint8_t outputs_ = 0, ref_on_match_ = 0;  // one bit per channel, as match_mode_ says
    std::array<bool, 2> ti_raw_{};
    uint8_t irq_levels_ = 0;  // one bit per line, as last set on the NVIC

    // The last look ahead of the billed state, `look_cycles_` past it; forgotten by anything
    // that changes the state or the registers counting reads.
    mutable State look_;
    mutable uint64_t look_cycles_ = 0;
    mutable bool look_known_ = false;
    // The state at the last output edge found, `edge_cycles_` past the billed one: the next
    // question about that output starts there.
    mutable State edge_look_;
    mutable uint64_t edge_cycles_ = 0;
    mutable bool edge_known_ = false;
    // The last few edge searches: where they started and where they ended. Forgotten whenever a
    // register may have changed.
    struct EdgeMemo {
        State from;
        State at_edge;
        uint64_t cycles = 0;
        int channel = 0;
        bool known = false;
    };
    mutable std::array<EdgeMemo, 4> edge_memos_{};
    mutable size_t next_memo_ = 0;
};

}  // namespace vchip

#endif
