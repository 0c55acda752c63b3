// A USART in asynchronous mode: a transmit data register feeding a shift register that drives the
// TX pin bit by bit, and a receiver that samples the RX pin at its own bit time, with the status
// flags, their clearing sequences and the interrupt request of the real part.
// Synchronous, smartcard, IrDA and LIN modes, break frames, mute mode, flow control and DMA are
// not modelled: their bits are kept but do nothing, and setting one is a finding.
#ifndef VCHIP_USART_H
#define VCHIP_USART_H

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "vchip/findings.h"
#include "vchip/gpio.h"
#include "vchip/nvic.h"
#include "vchip/rcc.h"
#include "vchip/usart_wave.h"

namespace vchip {

// One character as it left the TX pin: start bit low, data bits LSB first, stop bits high.
struct UsartFrame {
    Time start;     // leading edge of the start bit
    uint16_t data;  // the data bits as sent, the parity bit included when parity is on
    Time bit_time;
    uint8_t data_bits;       // 8 or 9
    uint8_t stop_half_bits;  // 1, 2, 3 or 4 for 0.5, 1, 1.5 or 2 stop bits

    Time stop_start() const { return start + bit_time * (1u + data_bits); }
    Time end() const { return stop_start() + stop_half_bits * bit_time / 2; }
    bool level_at(Time t) const;
    // The first time after `t` at which the line level changes within this frame; kNever if none.
    Time next_change_after(Time t) const;
};

class Usart : public Peripheral, public PinDriver {
  public:
    enum Sr : uint16_t {
        kPe = 1u << 0,
        kFe = 1u << 1,
        kNe = 1u << 2,
        kOre = 1u << 3,
        kIdle = 1u << 4,
        kRxne = 1u << 5,
        kTc = 1u << 6,
        kTxe = 1u << 7,
        kLbd = 1u << 8,
        kCts = 1u << 9,
    };
    enum Cr1 : uint16_t {
        kSbk = 1u << 0,
        kRwu = 1u << 1,
        kRe = 1u << 2,
        kTe = 1u << 3,
        kIdleie = 1u << 4,
        kRxneie = 1u << 5,
        kTcie = 1u << 6,
        kTxeie = 1u << 7,
        kPeie = 1u << 8,
        kPs = 1u << 9,
        kPce = 1u << 10,
        kWake = 1u << 11,
        kM = 1u << 12,
        kUe = 1u << 13,
    };
    enum Cr2 : uint16_t {
        kAdd = 0xFu << 0,  // ADD[3:0]
        kLbdl = 1u << 5,
        kLbdie = 1u << 6,
        kLbcl = 1u << 8,
        kCpha = 1u << 9,
        kCpol = 1u << 10,
        kClken = 1u << 11,
        kStopShift = 12,
        kStop = 0x3u << kStopShift,  // STOP[1:0]
        kLinen = 1u << 14,
    };
    enum Cr3 : uint16_t {
        kEie = 1u << 0,
        kIren = 1u << 1,
        kIrlp = 1u << 2,
        kHdsel = 1u << 3,
        kNack = 1u << 4,
        kScen = 1u << 5,
        kDmar = 1u << 6,
        kDmat = 1u << 7,
        kRtse = 1u << 8,
        kCtse = 1u << 9,
        kCtsie = 1u << 10,
    };
    static constexpr uint16_t kDrData = 0x1FF;  // DR[8:0]

    // Clocked by PCLK2 (USART1); TX and RX on pins `tx_pin` and `rx_pin` of `port`.
    Usart(const char *name, Scheduler &scheduler, Rcc &rcc, Findings &findings, Nvic &nvic,
          int irq_line, Gpio &port, int tx_pin, int rx_pin);

    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override {
        return half_word_every_four(offset, 0x18);
    }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    // What DR's receive side holds at power-on: RM0008 27.6.2 gives USART_DR's reset value as
    // "Undefined", so a read before the first character answers whatever this is (9 bits). A
    // reset keeps it: the register has no reset value to go back to.
    void power_on(uint16_t rdr) { regs_.rdr = rdr & kDrData; }
    // SR and DR change only in this model's own events (the shifter's end, a receive sample, the
    // idle check) or at an access; an edge on RX changes nothing at once, it arms a sample.
    Time next_change(uint32_t offset) const override;

    // Line 0: the TX output.
    bool drives(int line) const override;
    bool level(int line) const override;
    Time next_change_after(int line, Time t) const override;
    void watchers_changing(int line) override;
    void watchers_changed(int line) override;

    // Called with each character as its start bit begins; nothing is kept here, so a long run
    // costs no memory for what it sent.
    using TransmitListener = std::function<void(const UsartFrame &)>;
    void on_transmit(TransmitListener listener) {
        transmit_listeners_.push_back(std::move(listener));
    }
    // A watcher of the TX pin that takes each character whole from on_transmit() says so: while
    // it is the only one, the pin's edges inside a character cost no event.
    void frames_replace_edges() { ++frame_takers_; }
    // Whether the TX pin's watchers must hear its edges one by one at their times: someone who
    // does not take the characters whole watches it, or the pin does not show them as sent (it
    // is not an alternate-function push-pull output). Otherwise they hear only the edges that a
    // register access makes outside a character, or that its end makes.
    bool tx_edges_heard() const;
    // Called with each character the receiver completes, at its stop bit's sample: what it
    // read, the error flags it found, and whether it was lost to an overrun (RXNE still set, so
    // the character never reached DR).
    struct Received {
        Time start;  // the start bit's falling edge
        Time done;   // the stop bit's sample
        uint16_t data;
        bool framing, noise, parity, overrun;
    };
    using ReceiveListener = std::function<void(const Received &)>;
    void on_receive(ReceiveListener listener) { receive_listeners_.push_back(std::move(listener)); }
    // The device on the RX pin hands over the character starting now whole, instead of driving
    // the pin edge by edge (it drives the pin in closed form meanwhile): the receiver samples
    // the wave where it would have sampled the pin, so it reads the same bits with the same
    // flags at the same times, in one event per character instead of one per bit.
    void rx_wave(const RxWave &wave);
    // One bit at the present BRR and clock; 0 while BRR is 0 (no baud clock).
    Time bit_time() const;

  private:
    enum class Shifter { Idle, Preamble, Frame };

    bool tx_enabled() const { return (regs_.cr1 & kUe) && (regs_.cr1 & kTe); }
    bool rx_enabled() const { return (regs_.cr1 & kUe) && (regs_.cr1 & kRe); }
    unsigned data_bits() const { return (regs_.cr1 & kM) ? 9 : 8; }
    unsigned stop_half_bits() const;
    uint16_t status() const;
    bool request() const;
    void update_request();

    void write_cr1(uint16_t value);
    void report_not_modelled(uint32_t offset, uint16_t rising);
    UsartFrame frame_of(uint16_t tdr, Time start) const;
    void load_shifter();
    void shifter_done();
    void tx_line_moved();

    void rx_edge(bool level);
    void rx_idle_edge(bool level, bool from_wave);
    Time sample_time(unsigned index) const;
    // How a bit's three samples read, at 7/16, 8/16 and 9/16 of it: the bit is taken by
    // majority, and samples that disagree flag noise.
    struct Votes {
        int highs;  // how many of the three read high
        bool last;  // the third, at the bit's sample point
        bool bit() const { return highs >= 2; }
        bool noise() const { return highs == 1 || highs == 2; }
    };
    // The three samples of the bit that starts at `bit_start`. `first(t, until)` reads the first
    // and sets `until` to an instant before which the line keeps that level (0 if it knows none):
    // when the third falls before it, the three are one level, read once. `at(t)` reads the
    // other two.
    template <typename First, typename At>
    Votes vote(Time bit_start, First first, At at) const {
        Time until = 0;
        const bool early = first(bit_start + 7 * rx_bit_ / 16, until);
        if (bit_start + 9 * rx_bit_ / 16 < until)
            return {early ? 3 : 0, early};
        const int highs = (early ? 1 : 0) + (at(bit_start + 8 * rx_bit_ / 16) ? 1 : 0);
        const bool last = at(bit_start + 9 * rx_bit_ / 16);
        return {highs + (last ? 1 : 0), last};
    }
    bool rx_take_sample(Time at);
    void rx_take_wave_data_bits(Time now);
    template <typename First, typename At>
    void rx_take_data_bits(Time now, First first, At at);
    void rx_sample();
    void rx_follow_wave();
    void rx_wave_edge();
    bool rx_level_at(Time t) const;
    bool rx_wave_level_at(Time t) const;
    void rx_complete();
    void rx_abort();
    void arm_idle_check(Time line_high_since);
    void idle_check();

    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    Findings &findings_;
    Nvic &nvic_;
    int irq_line_;
    Gpio &port_;
    int tx_pin_, rx_pin_;

    // The registers at their reset values, with the bits software can write, and the state of
    // the part that a reset puts back with them: a reset assigns a fresh one.
    struct Registers {
        static constexpr uint16_t kCr1Writable = kSbk | kRwu | kRe | kTe | kIdleie | kRxneie |
                                                 kTcie | kTxeie | kPeie | kPs | kPce | kWake | kM |
                                                 kUe;
        static constexpr uint16_t kCr2Writable =
            kAdd | kLbdl | kLbdie | kLbcl | kCpha | kCpol | kClken | kStop | kLinen;
        static constexpr uint16_t kCr3Writable =
            kEie | kIren | kIrlp | kHdsel | kNack | kScen | kDmar | kDmat | kRtse | kCtse | kCtsie;
        uint16_t sr = kTxe | kTc;
        uint16_t brr = 0, cr1 = 0, cr2 = 0, cr3 = 0, gtpr = 0;
        uint16_t sr_seen = 0;       // flags shown by the last SR read: a DR access then clears them
        uint16_t tdr = 0, rdr = 0;  // DR's two sides
        bool tdr_full = false;
        bool preamble_due = false;  // the idle frame that an enabled transmitter sends first
        Shifter shifter = Shifter::Idle;
        bool idle_armed = false;  // a character came in since the last IDLE
    };
    Registers regs_;
    bool requesting_ = false;

    UsartFrame shifting_{};
    Event shift_done_;
    Event tx_edge_;
    std::vector<TransmitListener> transmit_listeners_;
    unsigned frame_takers_ = 0;
    std::vector<ReceiveListener> receive_listeners_;

    bool receiving_ = false;
    Time rx_start_ = 0;
    Time rx_bit_ = 0;
    unsigned rx_index_ = 0;  // 0 start bit, 1 to n data bits, n + 1 stop bit
    uint16_t rx_word_ = 0;
    bool rx_noise_ = false, rx_framing_ = false;
    bool rx_level_before_ = true;                  // the line before the edges below
    std::vector<std::pair<Time, bool>> rx_edges_;  // edges since the last sample point
    // The characters handed over whole that the receiver may still sample, oldest first, and
    // whether the present character began on one of them.
    // A vector, not a deque: a wave is too big to share a deque's block, so every character
    // would cost an allocation; the vector keeps its storage from one character to the next.
    std::vector<HeldWave> rx_waves_;
    bool rx_from_wave_ = false;
    // The waves' level over the span around the last instant read (from <= t < until): some
    // thirty samples a character fall in a dozen spans. Emptied as the waves change.
    mutable Time rx_span_from_ = 1, rx_span_until_ = 0;
    mutable bool rx_span_level_ = true;
    HeldWave::Rate rx_rate_;
    Event rx_sample_;
    Event rx_idle_;
    Event rx_wave_edge_;  // the next edge inside a wave while no character is being read
};

}  // namespace vchip

#endif
