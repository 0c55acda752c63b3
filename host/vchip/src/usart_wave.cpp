#include "vchip/usart_wave.h"

#include <algorithm>

#include "vchip/usart.h"

namespace vchip {

bool RxWave::level_at(Time t) const {
    if (t < start)
        return true;
    // at(x) <= t, without its division: floor(x * 1000 * kS / hz) <= t - start holds exactly
    // when x * 1000 * kS < (t - start + 1) * hz.
    const unsigned __int128 bound =
        static_cast<unsigned __int128>(t - start + 1) * (milli_baud * 64);
    const auto reached = [bound](uint64_t sixty_fourths) {
        return static_cast<unsigned __int128>(sixty_fourths * 1000) * kS < bound;
    };
    if (reached(64 * (low_bits + tail_bits)))
        return true;  // past end()
    const bool glitch = glitch_from != glitch_to && reached(glitch_from) && !reached(glitch_to);
    // The bit that holds `t`: the quotient, then set right where the rounding of the edges
    // moves it by one.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(t - start) * milli_baud;
    constexpr uint64_t kMilliS = kS * 1000;
    uint64_t k = fits_64(scaled) ? static_cast<uint64_t>(scaled) / kMilliS
                                 : static_cast<uint64_t>(scaled / kMilliS);
    while (k > 0 && !reached(64 * k))
        --k;
    while (reached(64 * (k + 1)))
        ++k;
    const bool bit = k >= low_bits && ((tail >> (k - low_bits)) & 1u) != 0;
    return bit != glitch;
}

Time RxWave::next_change_after(Time t) const {
    if (t < start)
        return start;  // the line falls at the start
    if (t >= end())
        return kNever;
    // The level can change only at these instants; the first one after `t` at which it differs
    // from the level at `t` is the next change.
    Time candidates[4 + 16];
    size_t n = 0;
    if (glitch_from != glitch_to) {
        candidates[n++] = at(glitch_from);
        candidates[n++] = at(glitch_to);
    }
    for (uint64_t k = 0; k <= tail_bits; ++k)
        candidates[n++] = at(64 * (low_bits + k));
    std::sort(candidates, candidates + n);
    const bool now = level_at(t);
    for (size_t k = 0; k < n; ++k) {
        if (candidates[k] > t && level_at(candidates[k]) != now)
            return candidates[k];
    }
    return kNever;
}

HeldWave::HeldWave(const RxWave &wave, Rate *rate) : wave_(wave), end_(0), bits_(0) {
    const uint64_t bits = wave.low_bits + wave.tail_bits;
    if (bits > kEdges) {
        end_ = wave.end();
        return;
    }
    bits_ = static_cast<unsigned>(bits);
    if (rate != nullptr && rate->milli_baud == wave.milli_baud && rate->bits >= bits_) {
        for (unsigned k = 0; k <= bits_; ++k)
            edges_[k] = wave.start + rate->offsets[k];
    } else {
        for (unsigned k = 0; k <= bits_; ++k)
            edges_[k] = wave.at(64 * k);
        if (rate != nullptr) {
            rate->milli_baud = wave.milli_baud;
            rate->bits = bits_;
            for (unsigned k = 0; k <= bits_; ++k)
                rate->offsets[k] = edges_[k] - wave.start;
        }
    }
    end_ = edges_[bits_];  // end() itself
    levels_ = (static_cast<uint32_t>(wave.tail) & ((1u << wave.tail_bits) - 1)) << wave.low_bits;
    if (wave.glitch_from != wave.glitch_to) {
        glitch_from_ = wave.at(wave.glitch_from);
        glitch_to_ = wave.at(wave.glitch_to);
    }
    // After the last low bit and the glitch (which counts only up to the end), nothing changes.
    const uint32_t lows = ~levels_ & ((1u << bits_) - 1);
    high_from_ = lows != 0 ? edges_[32 - __builtin_clz(lows)] : wave.start;
    if (glitch_from_ < glitch_to_ && glitch_from_ < end_)
        high_from_ = std::max(high_from_, std::min(glitch_to_, end_));
}

Time HeldWave::next_change_after(Time t) const {
    if (bits_ == 0)
        return wave_.next_change_after(t);
    if (t < wave_.start)
        return wave_.start;
    if (t >= end_ || t >= high_from_)
        return kNever;
    // As RxWave::next_change_after, from the table. The bit edges from the tail on are in order
    // already; only a glitch's two instants need sorting in.
    const Time *edges = edges_ + wave_.low_bits;
    const size_t tail_edges = wave_.tail_bits + 1u;
    Time glitched[2 + kEdges + 1];
    size_t n = tail_edges;
    if (wave_.glitch_from != wave_.glitch_to) {
        std::copy(edges, edges + tail_edges, glitched);
        glitched[n++] = glitch_from_;
        glitched[n++] = glitch_to_;
        std::sort(glitched, glitched + n);
        edges = glitched;
    }
    // Those at or before `t` cannot be the next change.
    const Time *first = std::upper_bound(edges, edges + n, t);
    const bool now = level_at(t);
    for (const Time *c = first; c != edges + n; ++c) {
        if (level_at(*c) != now)
            return *c;
    }
    return kNever;
}

bool HeldWave::level_span(Time t, Time &from, Time &until) const {
    const bool level = level_at(t);
    if (bits_ == 0) {  // no table: this instant alone
        from = t;
        until = t + 1;
        return level;
    }
    if (t < wave_.start) {
        from = 0;
        until = wave_.start;
        return level;
    }
    if (t >= end_) {
        from = end_;
        until = kNever;
        return level;
    }
    // level_at() left the bit of `t` in the hint. The span runs on over the bits of the same
    // level, and past the end if they are high to it; a glitch splits it.
    const unsigned k = hint_;
    const bool bit = ((levels_ >> k) & 1u) != 0;
    const uint32_t differ = (bit ? ~levels_ : levels_) & ((1u << bits_) - 1);
    const uint32_t ahead = differ >> (k + 1) << (k + 1);
    from = edges_[k];
    until = ahead != 0 ? edges_[__builtin_ctz(ahead)] : bit ? kNever : end_;
    if (glitch_from_ < glitch_to_) {
        if (t < glitch_from_) {
            until = std::min(until, glitch_from_);
        } else if (t < glitch_to_) {  // inverted, up to the end at most: the line is high after
            from = std::max(from, glitch_from_);
            until = std::min({until, glitch_to_, end_});
        } else {
            from = std::max(from, glitch_to_);
        }
    }
    return level;
}

void Usart::rx_wave(const RxWave &wave) {
    const Time keep_from = receiving_ ? rx_start_ : scheduler_.now();
    const auto gone = std::find_if(rx_waves_.begin(), rx_waves_.end(),
                                   [keep_from](const HeldWave &w) { return w.end() > keep_from; });
    rx_waves_.erase(rx_waves_.begin(), gone);
    rx_waves_.emplace_back(wave, &rx_rate_);
    rx_span_from_ = 1;
    rx_span_until_ = 0;
    if (!receiving_)
        rx_idle_edge(false, true);  // every character starts with a falling edge
}

// Between characters the receiver still hears the edges inside the last wave: a slow sender's
// bits after a character was read, the end of a low stop bit or of a break.
void Usart::rx_follow_wave() {
    rx_wave_edge_.cancel();
    if (receiving_ || rx_waves_.empty())
        return;
    const Time next = rx_waves_.back().next_change_after(scheduler_.now());
    if (next != kNever)
        rx_wave_edge_.schedule_at(next);
}

void Usart::rx_wave_edge() {
    rx_idle_edge(rx_waves_.back().level_at(scheduler_.now()), true);
    rx_follow_wave();
}

// The line at `t` from the waves: the latest to start by then, high before them all. Keeps the
// span of that level for the next call.
bool Usart::rx_wave_level_at(Time t) const {
    size_t w = rx_waves_.size();
    while (w > 0 && t < rx_waves_[w - 1].start())
        --w;
    // Until a later wave takes over.
    Time from = 0, until = kNever;
    for (size_t later = w; later < rx_waves_.size(); ++later)
        until = std::min(until, rx_waves_[later].start());
    bool level = true;
    if (w > 0) {
        Time wave_from, wave_until;
        level = rx_waves_[w - 1].level_span(t, wave_from, wave_until);
        from = std::max(wave_from, rx_waves_[w - 1].start());
        until = std::min(until, wave_until);
    }
    rx_span_from_ = from;
    rx_span_until_ = until;
    rx_span_level_ = level;
    return level;
}

// The data bits from the present one on, while their last samples are by `now`: as
// rx_take_sample() takes them, with no false start or end of character to look for.
template <typename First, typename At>
void Usart::rx_take_data_bits(Time now, First first, At at) {
    const unsigned n = data_bits();
    Time bit_start = rx_start_ + rx_index_ * rx_bit_;
    do {
        const Votes votes = vote(bit_start, first, at);
        if (votes.noise())
            rx_noise_ = true;
        if (votes.bit())
            rx_word_ |= static_cast<uint16_t>(1u << (rx_index_ - 1));
        rx_level_before_ = votes.last;  // the last sample is the bit's sample point
        ++rx_index_;
        bit_start += rx_bit_;
    } while (rx_index_ <= n && bit_start + 9 * rx_bit_ / 16 <= now);
    rx_edges_.clear();
}

// From a wave, the data bits from the present one on, the three samples of a bit that fall in
// one span read once.
void Usart::rx_take_wave_data_bits(Time now) {
    const unsigned n = data_bits();
    const Time s7 = 7 * rx_bit_ / 16, s9 = 9 * rx_bit_ / 16;
    if (!rx_waves_.empty() && rx_start_ + rx_index_ * rx_bit_ + s7 >= rx_waves_.back().start()) {
        // Every sample from here on is the latest wave's: read from it at once.
        const HeldWave &wave = rx_waves_.back();
        // Most often each bit's samples fall inside the same bit of the wave: then the bits are
        // the wave's, taken all at once.
        if (rx_index_ == 1 && wave.start() == rx_start_ && rx_start_ + n * rx_bit_ + s9 <= now &&
            wave.bits_cover(1, n, rx_bit_, s7, s9)) {
            rx_word_ |= static_cast<uint16_t>((wave.levels() >> 1) & ((1u << n) - 1));
            rx_level_before_ = ((wave.levels() >> n) & 1u) != 0;
            rx_index_ = n + 1;
            rx_edges_.clear();
            return;
        }
        rx_take_data_bits(
            now,
            [&wave](Time t, Time &until) {
                Time from;
                return wave.bit_span(t, from, until);
            },
            [&wave](Time t) { return wave.level_at(t); });
        return;
    }
    rx_take_data_bits(
        now,
        [this](Time t, Time &until) {
            const bool level = rx_level_at(t);
            until = rx_span_until_;
            return level;
        },
        [this](Time t) { return rx_level_at(t); });
}

}  // namespace vchip
