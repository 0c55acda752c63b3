#include "wires.h"

#include <algorithm>

namespace check {

namespace {
// A clock idle this long (its half period is under 2 us) has left the frame in progress.
constexpr Time kIdle = 20 * vchip::kUs;
}  // namespace

bool WireHistory::level_at(Time t) const {
    // The last change at or before t.
    auto it = std::upper_bound(changes_.begin(), changes_.end(), t,
                               [](Time x, const std::pair<Time, bool> &c) { return x < c.first; });
    if (it == changes_.begin())
        return before_;
    return std::prev(it)->second;
}

size_t WireHistory::first_after(Time t) const {
    auto it = std::upper_bound(changes_.begin(), changes_.end(), t,
                               [](Time x, const std::pair<Time, bool> &c) { return x < c.first; });
    return static_cast<size_t>(it - changes_.begin());
}

void WireHistory::forget_before(Time t) {
    while (!changes_.empty() && changes_.front().first < t) {
        before_ = changes_.front().second;
        changes_.pop_front();
    }
}

Time UartDecoder::point(int bit, int third) const {
    // Three samples about the bit's middle, a sixteenth of a bit apart.
    return start_ + static_cast<Time>(bit) * bit_ + bit_ / 2 - bit_ / 16 +
           static_cast<Time>(third) * (bit_ / 16);
}

void UartDecoder::advance(Time t) {
    while (busy_ && point(bit_index_, third_) < t) {
        ones_ += level_ ? 1 : 0;
        if (++third_ < 3)
            continue;
        const bool bit = ones_ >= 2;
        third_ = 0;
        ones_ = 0;
        if (bit_index_ == 0 && bit) {
            busy_ = false;  // no start bit after all: a glitch
            return;
        }
        if (bit_index_ >= 1 && bit_index_ <= 8 && bit)
            word_ = static_cast<uint16_t>(word_ | (1u << (bit_index_ - 1)));
        if (bit_index_ == 9) {
            busy_ = false;
            out_(Byte{seen_, start_ + 9 * bit_ + bit_ / 2, static_cast<uint8_t>(word_), !bit});
            return;
        }
        ++bit_index_;
    }
}

void UartDecoder::change(Time t, bool level) {
    advance(t);
    if (!busy_ && level_ && !level) {
        busy_ = true;
        // The edge lies between the sample before and this one.
        start_ = t > half_sample_ ? t - half_sample_ : 0;
        seen_ = t;
        bit_index_ = third_ = ones_ = 0;
        word_ = 0;
    }
    level_ = level;
}

bool QuadratureDecoder::change(bool a, bool b) {
    const int before = (a_ ? 2 : 0) | (b_ ? 1 : 0);
    const int after = (a ? 2 : 0) | (b ? 1 : 0);
    a_ = a;
    b_ = b;
    if (before == after)
        return false;
    // Counting up: 00, 10, 11, 01, 00 (A leads, B lags).
    static constexpr int kOrder[4] = {0, 3, 1, 2};  // state to its place in the cycle
    const int step = (kOrder[after] - kOrder[before] + 4) % 4;
    if (step == 1) {
        ++position_;
        last_way_ = 1;
    } else if (step == 3) {
        --position_;
        last_way_ = -1;
    } else {
        position_ += 2 * last_way_;
        ++double_steps_;
    }
    return true;
}

void SpiDecoder::clock(Time t, bool sck, bool mosi, bool miso) {
    const bool rising = sck && !sck_;
    sck_ = sck;
    if (!selected_)
        return;
    if (!rising) {
        if (bits_ != 0 && t > last_rise_ + kIdle)
            bits_ = 0;  // a frame left unfinished
        if (bits_ == 0)
            start_ = t;
        armed_ = true;
        return;
    }
    if (!armed_)
        return;
    armed_ = false;
    last_rise_ = t;
    mosi_ = static_cast<uint8_t>((mosi_ << 1) | (mosi ? 1 : 0));
    miso_ = static_cast<uint8_t>((miso_ << 1) | (miso ? 1 : 0));
    if (++bits_ == 8) {
        bits_ = 0;
        out_(start_, mosi_, miso_);
    }
}

}  // namespace check
