// The remote peer on the boat's serial link: a 9600-baud 8N1 line of its own, transmitting on
// PA10 (the boat's RX) and receiving on PA9 (the boat's TX). Its receiver knows nothing of the
// boat's clock: a boat whose line runs at another rate is heard as a 9600-baud receiver hears it.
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
                        // the end of its stop bit
    uint8_t byte;
    bool framing_error;  // received with a low stop bit
};

class SerialPeer {
  public:
    static constexpr uint32_t kBaud = 9600;
    static constexpr int kTxPin = 10, kRxPin = 9;  // the peer's, on port A
    using Listener = std::function<void(const PeerByte &)>;

    // Sends the scenario's bursts at their times, back to back where they overlap.
    SerialPeer(vchip::Chip &chip, const std::vector<SerialBurst> &bursts);
    SerialPeer(const SerialPeer &) = delete;
    SerialPeer &operator=(const SerialPeer &) = delete;

    // Queues bytes to go as soon as the line is free (now, or after those queued before).
    void send(const std::vector<uint8_t> &bytes);
    // Each byte the receiver makes out, at its stop bit's sample. Nothing is kept here: whoever
    // needs the bytes listens.
    void on_receive(Listener listener) { listeners_.push_back(std::move(listener)); }
    // Each byte as its start bit begins, with the times it takes on the line.
    void on_send(Listener listener) { send_listeners_.push_back(std::move(listener)); }
    // No byte received from now on can have started before this: the start of the character
    // being read, else now.
    vchip::Time receive_bound() const { return receiving_ ? rx_start_ : chip_.now(); }
    static vchip::Time bit_edge(vchip::Time start, unsigned bits);  // `bits` bit times on

  private:
    struct Change {
        vchip::Time at;
        bool level;
    };
    void start_byte();
    void transmit_due();
    void arm_next_burst();
    void burst_due();
    void line_edge(bool level);
    void start_character(vchip::Time start);
    void stop_sample();

    vchip::Chip &chip_;
    // Transmitter.
    vchip::Time free_at_ = 0;      // the end of the last started byte's stop bit
    std::deque<uint8_t> waiting_;  // bytes queued, not yet started
    std::deque<Change> changes_;   // the started byte's level changes still to come
    vchip::Event tx_event_;
    std::vector<Listener> send_listeners_;
    vchip::Event burst_event_;
    std::vector<SerialBurst> bursts_;  // the scenario's, in time order
    size_t next_burst_ = 0;
    // Receiver: the edges of a character are kept and the whole character is read at its stop
    // bit's mid-point, so one event per character.
    bool receiving_ = false;
    vchip::Time rx_start_ = 0;
    std::vector<Change> rx_edges_;
    vchip::Event rx_event_;
    std::vector<Listener> listeners_;
};

}  // namespace board

#endif
