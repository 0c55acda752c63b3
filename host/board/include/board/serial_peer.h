// The remote peer on the boat's serial link: an 8N1 line of its own, 9600 baud unless the
// scenario says otherwise, transmitting on PA10 (the boat's RX) and receiving on PA9 (the boat's
// TX). Its receiver knows nothing of the boat's clock: a boat whose line runs at another rate is
// heard as a receiver at the peer's rate hears it. Its transmitter can spoil characters the way
// real links do: a low stop bit, a glitch inside a bit, a break.
#ifndef BOARD_SERIAL_PEER_H
#define BOARD_SERIAL_PEER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "board/scenario.h"
#include "vchip/chip.h"

namespace board {

struct PeerByte {
    vchip::Time start;  // leading edge of the start bit
    vchip::Time end;    // for a received byte, when its stop bit was sampled; for a sent one,
                        // the end of its stop bit (for a break, of the high bit that ends it)
    uint8_t byte;
    // Received: read with a low stop bit. Sent: sent with a low stop bit, or a break.
    bool framing_error;
    LineFault fault = LineFault::None;  // sent: how the character was spoilt
    uint32_t break_chars = 0;           // sent: non-zero for a break of that many characters
};

class SerialPeer : private vchip::OutsideDrive {
  public:
    static constexpr uint32_t kBaud = 9600;
    static constexpr int kTxPin = 10, kRxPin = 9;  // the peer's, on port A
    using Listener = std::function<void(const PeerByte &)>;

    // Sends the scenario's bursts at their times, back to back where they overlap, at `baud`
    // bits per second in both directions.
    SerialPeer(vchip::Chip &chip, const std::vector<SerialBurst> &bursts, double baud = kBaud);
    ~SerialPeer() override;
    SerialPeer(const SerialPeer &) = delete;
    SerialPeer &operator=(const SerialPeer &) = delete;

    // Queues bytes to go as soon as the line is free (now, or after those queued before).
    void send(const std::vector<uint8_t> &bytes, LineFault fault = LineFault::None);
    // Queues a break of `chars` character times the same way.
    void send_break(uint32_t chars);
    // Characters queued and not yet started.
    size_t waiting() const { return waiting_.size(); }
    // Each byte the receiver makes out, at its stop bit's sample. Nothing is kept here: whoever
    // needs the bytes listens.
    void on_receive(Listener listener) { listeners_.push_back(std::move(listener)); }
    // Each byte (or break) as its start bit begins, with the times it takes on the line.
    void on_send(Listener listener) { send_listeners_.push_back(std::move(listener)); }
    // No byte received from now on can have started before this: the start of the character
    // being read, else now.
    vchip::Time receive_bound() const { return receiving_ ? rx_start_ : chip_.now(); }
    // `bits` bit times on from `start` at 9600 baud.
    static vchip::Time bit_edge(vchip::Time start, unsigned bits);
    // `sixteenths` sixteenths of a bit on from `start` at this peer's rate.
    vchip::Time edge(vchip::Time start, uint64_t sixteenths) const;

  private:
    struct Change {
        vchip::Time at;
        bool level;
    };
    struct Waiting {
        uint8_t byte;
        LineFault fault;
        uint32_t break_chars;
    };
    vchip::RxWave wave_of(const Waiting &w, vchip::Time start) const;
    bool whole_characters() const;
    bool level_at(vchip::Time t) const override;
    vchip::Time next_change_after(vchip::Time t) const override;
    void queue(const Waiting &w);
    void start_byte();
    void transmit_due();
    void arm_next_burst();
    void burst_due();
    void line_edge(bool level);
    bool frames_whole() const;
    void frame_started(const vchip::UsartFrame &frame);
    const vchip::UsartFrame *frame_at(vchip::Time t) const;
    bool line_at(vchip::Time t) const;
    bool told_at(vchip::Time t) const;
    vchip::Time next_fall(vchip::Time after) const;
    void follow_frame();
    void start_character(vchip::Time start);
    bool mids_inside(vchip::Time bit_time);
    void stop_sample();

    vchip::Chip &chip_;
    uint64_t milli_baud_;  // the bit rate in thousandths of a bit per second, so 9792.5 is exact
    // Transmitter.
    vchip::Time free_at_ = 0;      // the end of the last started character
    std::deque<Waiting> waiting_;  // characters queued, not yet started
    std::deque<Change> changes_;   // the started character's level changes still to come
    // Whether the pin follows the characters in closed form (nobody but the USART watches it),
    // and the last one started.
    bool closed_form_ = false;
    vchip::RxWave wave_{};
    vchip::Event tx_event_;
    std::vector<Listener> send_listeners_;
    vchip::Event burst_event_;
    std::vector<SerialBurst> bursts_;  // the scenario's, in time order
    size_t next_burst_ = 0;
    // Receiver: the edges of a character are kept and the whole character is read at its stop
    // bit's mid-point, so one event per character. While it is the only one to watch PA9, the
    // boat's characters come whole from its USART, and the pin's edges only from outside them.
    bool receiving_ = false;
    vchip::Time rx_start_ = 0;
    vchip::Time mids_[10];  // each bit's mid-point from the start bit's edge, at this rate
    // The last boat's bit time asked of mids_inside(), and its answer.
    vchip::Time mids_bit_time_ = 0;
    bool mids_inside_ = false;
    std::vector<Change> rx_edges_;
    bool level_before_ = false;  // the line before the kept edges
    bool line_level_ = true;     // the last level the port told
    // The boat's characters taken whole that a character being read may still cover, oldest
    // first. A vector, so that they cost no allocation each.
    std::vector<vchip::UsartFrame> frames_;
    vchip::Event rx_event_;
    vchip::Event rx_follow_;  // the next falling edge inside a character taken whole
    std::vector<Listener> listeners_;
};

}  // namespace board

#endif
