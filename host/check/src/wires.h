// The decoders of a capture's wires. Each takes its wires' changes in time order and hands on
// what the firmware did or saw, stamped with the time it happened, which may be up to a
// character's time before the decoder can tell.
#ifndef CHECK_WIRES_H
#define CHECK_WIRES_H

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "vchip/time.h"

namespace check {

using vchip::Time;

// A wire's changes kept for a while, for its level at a moment and the edges after it.
class WireHistory {
  public:
    explicit WireHistory(bool initial = false) : level_(initial) {}
    void reset(bool initial) {
        changes_.clear();
        level_ = initial;
        before_ = initial;
    }
    void add(Time t, bool level) {
        if (level == level_)
            return;
        changes_.emplace_back(t, level);
        level_ = level;
    }
    bool level() const { return level_; }
    bool level_at(Time t) const;
    // The first change after `t`, if any is kept: its index into changes().
    size_t first_after(Time t) const;
    const std::deque<std::pair<Time, bool>> &changes() const { return changes_; }
    // Forgets the changes before `t`, keeping what the level was.
    void forget_before(Time t);

  private:
    std::deque<std::pair<Time, bool>> changes_;
    bool level_ = false;
    bool before_ = false;  // the level before the first change kept
};

// An asynchronous serial line, 8N1, idle high. The receiver's way: a start bit confirmed at its
// middle, each bit the majority of three samples about its middle; a glitch shorter than a
// sixteenth of a bit cannot change a byte.
class UartDecoder {
  public:
    struct Byte {
        // The start bit's edge as the first sample that saw it: the latest it can have been,
        // so that what the firmware did just before it is not put after it.
        Time start;
        Time done;  // the stop bit's middle
        uint8_t data;
        bool framing;  // the stop bit read low
    };
    UartDecoder(Time bit, Time half_sample, std::function<void(const Byte &)> out)
        : bit_(bit), half_sample_(half_sample), out_(std::move(out)) {}
    void reset(bool level) { level_ = level; }
    void set_half_sample(Time t) { half_sample_ = t; }
    // The wire's level up to `t` has been as last set: sample what lies before it.
    void advance(Time t);
    void change(Time t, bool level);

  private:
    Time point(int bit, int third) const;
    bool busy_ = false;
    bool level_ = true;
    Time bit_, half_sample_;
    Time start_ = 0;  // the edge's estimate, half a sample before it was seen
    Time seen_ = 0;
    int bit_index_ = 0, third_ = 0, ones_ = 0;
    uint16_t word_ = 0;
    std::function<void(const Byte &)> out_;
};

// Quadrature A and B, every edge of both counted, in the direction B lagging A counts up. A
// step where both changed at once (the analyser too slow for the vane) counts two in the way
// the vane last went.
class QuadratureDecoder {
  public:
    void reset(bool a, bool b) {
        a_ = a;
        b_ = b;
    }
    // Returns whether the position moved.
    bool change(bool a, bool b);
    long position() const { return position_; }
    uint64_t double_steps() const { return double_steps_; }

  private:
    bool a_ = false, b_ = false;
    long position_ = 0;
    int last_way_ = 1;
    uint64_t double_steps_ = 0;
};

// SPI mode 3 (clock high between frames, data taken on the rising edge), 8 bits MSB first, the
// chip select active low. Frames are counted only while it is low, a bit for each rising edge
// after a falling one (the clock's pin may rise once as it is set up); a frame cut short is
// dropped when the clock has idled for longer than a frame's gap.
class SpiDecoder {
  public:
    explicit SpiDecoder(std::function<void(Time start, uint8_t mosi, uint8_t miso)> out)
        : out_(std::move(out)) {}
    void reset(bool sck) { sck_ = sck; }
    void select(bool low) {
        selected_ = low;
        bits_ = 0;
        armed_ = false;
    }
    void clock(Time t, bool sck, bool mosi, bool miso);

  private:
    bool sck_ = true, selected_ = false;
    bool armed_ = false;  // a falling edge came first: the next rising one is a bit's
    Time last_rise_ = 0;
    int bits_ = 0;
    uint8_t mosi_ = 0, miso_ = 0;
    Time start_ = 0;  // the frame's first clock edge
    std::function<void(Time, uint8_t, uint8_t)> out_;
};

}  // namespace check

#endif
