// The far end of a serial line: a remote 8N1 transmitter that drives a pin of the chip, and
// decoders of 8N1 characters from a pin's recorded edges or from a USART's transmit log.
#ifndef ORVANEL_TESTS_UART_WIRE_H
#define ORVANEL_TESTS_UART_WIRE_H

#include <deque>
#include <string>
#include <vector>

#include "vchip/gpio.h"
#include "vchip/scheduler.h"
#include "vchip/usart.h"

namespace uart_wire {

struct Edge {
    vchip::Time time;
    bool level;
};

// Drives `pin` from the time it is made: idle high, then each character queued by send().
class Transmitter {
  public:
    Transmitter(vchip::Scheduler &scheduler, vchip::Gpio &port, int pin, uint32_t baud);

    // Queues a character whose start bit begins at `at`, or as soon as the line is free if that
    // is later. A bad stop bit holds the line low through the stop bit: a framing error.
    // Returns when the character ends.
    vchip::Time send(uint8_t byte, vchip::Time at, bool good_stop = true);
    vchip::Time send(const std::string &text, vchip::Time at);
    vchip::Time bit_time() const { return bit_; }

  private:
    void change_due();

    vchip::Scheduler &scheduler_;
    vchip::Gpio &port_;
    int pin_;
    vchip::Time bit_;
    vchip::Time free_at_ = 0;
    bool last_level_ = true;
    std::deque<Edge> changes_;
    vchip::Event next_;
};

// Keeps every edge of a pin from the time it is made.
class PinRecorder {
  public:
    PinRecorder(const vchip::Scheduler &scheduler, vchip::Gpio &port, int pin);
    const std::vector<Edge> &edges() const { return edges_; }
    bool initial() const { return initial_; }

  private:
    bool initial_;
    std::vector<Edge> edges_;
};

struct Character {
    vchip::Time start;
    uint8_t byte;
    bool stop_ok;
};

// Characters of a line that idles at `initial` and moves at `edges`, sampled at mid-bit, whose
// stop bit is sampled no later than `until`.
std::vector<Character> decode(const std::vector<Edge> &edges, bool initial, vchip::Time bit_time,
                              vchip::Time until);
// The edges that a USART's transmit log puts on its TX pin, from an idle-high line.
std::vector<Edge> edges_of(const std::vector<vchip::UsartFrame> &log);
// The log's characters as text.
std::string text_of(const std::vector<vchip::UsartFrame> &log);

}  // namespace uart_wire

#endif
