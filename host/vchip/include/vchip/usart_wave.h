// A character handed to the USART's receiver whole, as the device driving its RX pin lays it
// out, and the same wave as the receiver holds it while it samples it: the receiver reads a
// character from one of these in one event instead of following the pin edge by edge.
#ifndef VCHIP_USART_WAVE_H
#define VCHIP_USART_WAVE_H

#include <cstdint>

#include "vchip/time.h"

namespace vchip {

// A character on the RX line in closed form, as the device driving the pin lays it out: low from
// `start` for `low_bits` bits, then `tail_bits` bits of `tail` LSB first, then high. Bit edges
// fall on exact multiples of the bit time from `start`; a glitch inverts the line between two
// instants given in 64ths of a bit from `start`.
struct RxWave {
    Time start;
    uint64_t milli_baud;  // the bit rate in thousandths of a bit per second
    uint64_t low_bits;
    uint16_t tail;
    uint8_t tail_bits;
    uint64_t glitch_from = 0, glitch_to = 0;  // equal: no glitch

    Time at(uint64_t sixty_fourths) const {
        return start + cycles_to_time(sixty_fourths * 1000, milli_baud * 64);
    }
    Time end() const { return at(64 * (low_bits + tail_bits)); }  // high from then on
    bool level_at(Time t) const;
    // The first change strictly after `t`; kNever from the end on.
    Time next_change_after(Time t) const;
};

// An RxWave as the receiver holds it: the same levels and changes, with the instants of its bit
// edges worked out once, since a character is sampled some thirty times. A wave too long for the
// table (a long break) is read from its closed form.
class HeldWave {
    static constexpr unsigned kEdges = 24;

  public:
    // The bit edges' offsets from the start, the same in every wave at one rate: kept from one
    // wave to the next, they spare working each out again.
    struct Rate {
        uint64_t milli_baud = 0;
        unsigned bits = 0;  // how many bits the offsets cover
        Time offsets[kEdges + 1];
    };
    explicit HeldWave(const RxWave &wave, Rate *rate = nullptr);
    const RxWave &wave() const { return wave_; }
    Time start() const { return wave_.start; }
    Time end() const { return end_; }
    // Inline: the receiver asks some thirty times a character.
    bool level_at(Time t) const {
        if (bits_ == 0)
            return wave_.level_at(t);
        if (t < wave_.start || t >= end_)
            return true;
        // The bit that holds `t`: the last edge at or before it (the edges never go back), looked
        // for from the bit of the last call, since the receiver reads a wave in order.
        unsigned k = hint_;
        while (k > 0 && edges_[k] > t)
            --k;
        while (k + 1 < bits_ && edges_[k + 1] <= t)
            ++k;
        hint_ = k;
        return (((levels_ >> k) & 1u) != 0) != (t >= glitch_from_ && t < glitch_to_);
    }
    Time next_change_after(Time t) const;
    // Whether a receiver at `step` from this wave's start, sampling each bit from `lo` to `hi`
    // into it, finds bits `first` to `last` each inside the same bit of the wave, with no
    // glitch: it then reads them as the wave's own, from levels().
    bool bits_cover(unsigned first, unsigned last, Time step, Time lo, Time hi) const {
        if (bits_ == 0 || glitch_from_ != glitch_to_ || last >= bits_)
            return false;
        for (unsigned i = first; i <= last; ++i) {
            const Time at = wave_.start + i * step;
            if (at + lo < edges_[i] || at + hi >= edges_[i + 1])
                return false;
        }
        return true;
    }
    uint32_t levels() const { return levels_; }
    // level_at(t), with a span around `t` over which the level stays the same: from <= t < until,
    // from the edge of the bit of `t` to the next change (or glitch instant); kNever if none.
    bool level_span(Time t, Time &from, Time &until) const;
    // As level_span(), with a shorter span for a wave without a glitch: the bit that holds `t`
    // alone, which costs no search for where the level next changes.
    bool bit_span(Time t, Time &from, Time &until) const {
        if (bits_ == 0 || glitch_from_ != glitch_to_ || t < wave_.start || t >= end_)
            return level_span(t, from, until);
        const bool level = level_at(t);
        from = edges_[hint_];
        until = edges_[hint_ + 1];
        return level;
    }

  private:
    RxWave wave_;
    Time end_;
    unsigned bits_;        // low_bits + tail_bits while they fit the table, else 0
    uint32_t levels_ = 0;  // bit k: the level of bit k, glitch aside
    // The glitch's instants; both 0 when there is none, so that no instant is inside.
    Time glitch_from_ = 0, glitch_to_ = 0;
    Time edges_[kEdges + 1];     // edges_[k] = wave_.at(64 * k)
    Time high_from_ = 0;         // with a table: the line is high from then on, for good
    mutable unsigned hint_ = 0;  // where the last level_at() found its bit
};

}  // namespace vchip

#endif
