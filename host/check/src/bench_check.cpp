/*
 * Turns a recording's level changes into the calls a campaign::Judge expects and fills a
 * CheckReport with the outcome. read_capture drives BenchCheck: header maps channels to pins and
 * picks the invariants, levels feeds the decoders, and end drains what is left and writes the
 * verdict. The decoders queue events that become known out of time order, so dispatch hands them
 * to the judge 2.5 ms behind the recording. While handling an event the judge asks back through
 * the JudgeProbes methods, which answer for now_, the event's time, from short histories of the
 * vane and motor wires.
 */
#include "check/bench_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <queue>

#include "campaign/judge.h"
#include "check/capture.h"
#include "wires.h"

namespace check {

// In the order of enum Pin, whose values index this table and pins_. The message in map_channels
// repeats the names by hand, so a change here must be made there too.
const char *const kPins[12] = {"PA0", "PA1",  "PA8", "PB8", "PB0", "PB5",
                               "PA9", "PA10", "PA4", "PA5", "PA6", "PA7"};

namespace {

enum Pin { kA, kB, kIndex, kServo, kSpeed, kDirection, kTx, kRx, kNss, kSck, kMiso, kMosi };
constexpr int kPinCount = 12;

// What each invariant reads: the pass structure (chip select, clock, MOSI) and the link frame
// every one of them.
struct Need {
    // The name is matched against the user's choice, reported, and passed to the judge's ignore
    // list, so it has to be the judge's own name for the invariant.
    const char *invariant;
    std::vector<Pin> pins;
};
const Need kNeeds[] = {
    {"link", {kTx, kIndex, kNss, kSck, kMosi}},
    {"servo", {kServo, kA, kB, kIndex, kNss, kSck, kMiso, kMosi, kTx}},
    {"motor", {kSpeed, kDirection, kRx, kTx, kNss}},
};

// About 104.17 us, as Time counts picoseconds.
constexpr Time kBit = vchip::kS / 9600;  // the link's bit
// The motor's PWM is read over the next periods, as the board's own reading does, but not past
// a received byte's interrupt: the firmware's reading of the byte is not yet known there.
constexpr Time kLookahead = 100 * vchip::kUs;
// How far delivery lags behind the recording. A sent byte is queued under its start time but known
// only when it has been decoded, up to ten bits or about 1.04 ms later; with a shorter lag, later
// events could already have gone to the judge.
constexpr Time kHorizon = 5 * vchip::kMs / 2;  // beyond a character and the look-ahead
constexpr double kPpm = 200e-6;                // the analyser's and the board's clocks apart
// 72e6 / 2880 = 25 kHz, a period of 40 us, so the 100 us look-ahead spans two and a half periods.
constexpr double kMotorHz = 72e6 / (18.0 * 160.0);
constexpr double kFullScaleVolts = 13.0;  // the divider and the report's scaling
// Bounds the queue while it is still unknown whether the recording began before the board's loop
// did.
constexpr size_t kMostWaiting = 100000;

std::string us_text(Time t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g us", static_cast<double>(t) / 1e6);
    return text;
}

// The time t sets the order of delivery and its meaning depends on the kind: a sent byte's start,
// a received byte's end, the sample that completed an SPI word, otherwise the edge itself. Field a
// carries the link byte or MOSI, b carries MISO, and for a received byte level means that its
// framing was good.
struct Event {
    enum Kind { Index, Tx, Rx, Cs, Spi, Servo } kind;
    Time t;
    uint64_t seq;
    bool level = false;
    Time start = 0, done = 0;
    uint8_t a = 0, b = 0;
    // With std::greater this makes the queue yield the earliest event first. Equal times fall back
    // on seq, so events of one sample keep the order in which they were queued.
    bool operator>(const Event &o) const { return t != o.t ? t > o.t : seq > o.seq; }
};

// A one-sample pulse on a wire whose real pulses are far longer: held back a sample, dropped
// if the wire comes back at once.
struct Deglitch {
    bool pending = false;
    uint64_t sample = 0;
    Time t = 0;
    bool level = false;
};

// Keeps references to the options and the report, which must outlive it. The calls must come as
// header, then levels in rising sample order, then end, once each for header and end.
class BenchCheck : public CaptureSink, private campaign::JudgeProbes {
  public:
    BenchCheck(const CheckOptions &options, CheckReport &report)
        : options_(options),
          report_(report),
          tx_(kBit, 0, [this](const UartDecoder::Byte &b) { sent(b); }),
          rx_(kBit, 0, [this](const UartDecoder::Byte &b) { got(b); }),
          spi_([this](Time start, uint8_t mosi, uint8_t miso) { frame(start, mosi, miso); }) {
        // -1 means no channel; the zeros of the array's initialiser would map each pin to channel
        // 0.
        pins_.fill(-1);
    }

    void header(const CaptureHeader &h) override;
    void levels(uint64_t sample, uint64_t levels) override;
    void end(uint64_t samples) override;

  private:
    Time time_of(uint64_t sample) const {
        // The product needs 128 bits: at 10^12 ps a second, 64 bits overflow after some 18 million
        // samples, 18 s at 1 MHz. Sample 24 at 24 MHz gives 1,000,000 ps, or 1 us.
        return static_cast<Time>(static_cast<unsigned __int128>(sample) * vchip::kS / rate_);
    }
    bool has(Pin p) const { return pins_[p] >= 0; }
    // A pin without a channel reads as low, so callers for which low means something must ask
    // has() first.
    bool bit(uint64_t levels, Pin p) const { return has(p) && ((levels >> pins_[p]) & 1) != 0; }
    void map_channels(const CaptureHeader &h);
    void choose_invariants();
    void first_levels(uint64_t levels);
    void change(Pin p, Time t, uint64_t sample, uint64_t levels);
    void deglitched(Pin p, Time t, bool level);
    void flush_glitches(uint64_t sample, bool all);
    void push(Event e) {
        // Replaces the 0 that callers put in the event.
        e.seq = seq_++;
        events_.push(e);
    }
    void sent(const UartDecoder::Byte &b);
    void got(const UartDecoder::Byte &b);
    void frame(Time start, uint8_t mosi, uint8_t miso);
    void decide(bool late);
    void dispatch(Time until);
    void deliver(const Event &e);

    // What the judge asks.
    long vane_position() override;
    void vane_range(Time from, long at_from, Time to, long at_to, long &lo, long &hi) override;
    std::optional<std::vector<int>> battery_values(Time cs_rise) override;
    bool servo_shows(Time rise, Time fall, Time next_rise, uint32_t compare) override;
    bool motor_shows(bool direction, double duty_pct, double freq_hz) override;
    std::string motor_seen() override;
    double motor_hz() override { return kMotorHz; }
    struct Pwm {
        bool constant = true, level = false;
        Time high = 0, period = 0;
    };
    Pwm pwm_at(Time t) const;
    // One sample plus 200 ppm of the duration: for 40 us at 24 MHz, 41,667 + 8,000 ps, about 0.05
    // us.
    double tolerance(double ps) const { return static_cast<double>(sample_ps_) + kPpm * ps; }

    const CheckOptions &options_;
    CheckReport &report_;
    uint64_t rate_ = 1;
    Time sample_ps_ = 0;
    std::array<int, kPinCount> pins_{};
    std::vector<std::string> ignored_;

    bool started_ = false;
    // The first levels are kept in initial_ because the judge is created later but is started from
    // time 0.
    uint64_t initial_ = 0, last_ = 0;
    // Until end() sets it, end_ is kNever and so does not shorten the look-ahead in pwm_at.
    Time latest_ = 0, end_ = vchip::kNever;
    UartDecoder tx_, rx_;
    SpiDecoder spi_;
    QuadratureDecoder vane_;
    // Each entry holds the time of a step and the position after it. The list runs ahead of now_,
    // since steps are recorded as they are read and events are delivered later.
    std::deque<std::pair<Time, long>> vane_history_;
    long vane_before_ = 0;  // the position before the first kept
    WireHistory speed_, direction_;
    std::deque<Time> rx_done_;  // received bytes' interrupts, for the motor's reading
    std::array<Deglitch, kPinCount> glitch_{};
    std::array<Time, kPinCount> last_change_{};
    std::array<uint64_t, kPinCount> change_count_{};

    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t seq_ = 0;
    bool decided_ = false, late_ = false;
    std::unique_ptr<campaign::Judge> judge_;
    Time now_ = 0;
};

void BenchCheck::map_channels(const CaptureHeader &h) {
    auto channel_of = [&](const std::string &name) {
        for (size_t k = 0; k < h.channels.size(); ++k) {
            // An unnamed channel never matches, and among channels of the same name the first one
            // wins.
            if (!name.empty() && h.channels[k] == name)
                return static_cast<int>(k);
        }
        return -1;
    };
    auto pin_of = [](const std::string &pin) {
        for (int p = 0; p < kPinCount; ++p) {
            if (pin == kPins[p])
                return p;
        }
        return -1;
    };
    std::vector<bool> taken(h.channels.size(), false);
    for (const auto &[name, pin] : options_.channel_pin) {
        const int p = pin_of(pin);
        if (p < 0)
            throw MapError("channel map: '" + name + "=" + pin +
                           "': not one of the board's pins (PA0 PA1 PA8 PB8 PB0 PB5 PA9 PA10 "
                           "PA4 PA5 PA6 PA7)");
        const int k = channel_of(name);
        if (k < 0) {
            std::string all;
            for (const std::string &c : h.channels)
                all += (all.empty() ? "" : " ") + (c.empty() ? std::string("(unnamed)") : c);
            throw MapError("channel map: '" + name + "' is not a channel of the capture (" + all +
                           ")");
        }
        if (pins_[p] >= 0)
            throw MapError("channel map: " + pin + " given twice ('" + h.channels[pins_[p]] +
                           "' and '" + name + "'): overlapping channel names");
        pins_[p] = k;
        taken[k] = true;
    }
    for (int p = 0; p < kPinCount; ++p) {
        const int k = channel_of(kPins[p]);
        // Pins the user left out are taken from channels that bear the pin's name, unless the map
        // already gave that channel to another pin. If channel PA0 was mapped to PA1, it does not
        // also serve as PA0.
        if (pins_[p] < 0 && k >= 0 && !taken[k]) {
            pins_[p] = k;
            taken[k] = true;
        }
    }
    for (int p = 0; p < kPinCount; ++p) {
        if (pins_[p] >= 0)
            report_.pins[kPins[p]] = h.channels[pins_[p]];
    }
}

void BenchCheck::choose_invariants() {
    for (const std::string &chosen : options_.invariants) {
        bool known = false;
        for (const Need &n : kNeeds)
            known = known || chosen == n.invariant;
        if (!known)
            throw MapError("invariant '" + chosen + "': not one of link, servo, motor");
    }
    for (const Need &n : kNeeds) {
        std::string missing;
        for (const Pin p : n.pins) {
            if (!has(p))
                missing += (missing.empty() ? "" : " ") + std::string(kPins[p]);
        }
        const bool chosen = options_.invariants.empty() ||
                            std::find(options_.invariants.begin(), options_.invariants.end(),
                                      n.invariant) != options_.invariants.end();
        // An invariant asked for by name must be judged, so a missing channel is an error. With no
        // choice made, the same gap only puts the invariant among the skipped ones, with the
        // reason.
        if (chosen && !missing.empty() && !options_.invariants.empty())
            throw MapError(std::string(n.invariant) + " needs " + missing +
                           ": no channel for it in the capture (map one with --channel "
                           "NAME=PIN or a channel map)");
        if (!chosen) {
            report_.skipped[n.invariant] = "not chosen";
        } else if (!missing.empty()) {
            report_.skipped[n.invariant] = "no channel for " + missing;
        } else {
            report_.judged.push_back(n.invariant);
            continue;
        }
        // Reached by the skipped ones alone; decide() passes the list to the judge.
        ignored_.push_back(n.invariant);
    }
    report_.skipped["findings"] =
        "the virtual chip's own findings: nothing on the wires shows them";
}

void BenchCheck::header(const CaptureHeader &h) {
    rate_ = h.rate_hz;
    report_.rate_hz = h.rate_hz;
    // Comes before the division by the rate below, so a rate of 0 is refused here too.
    if (h.rate_hz < kLeastRateHz)
        throw CaptureError(report_.capture + ": sample rate " + std::to_string(h.rate_hz) +
                           " Hz, below the 1 MHz the checks need");
    // Rounded up, so that the tolerance is never less than a real sample: 24 MHz gives 41,667 ps,
    // not 41,666.
    sample_ps_ = static_cast<Time>((vchip::kS + rate_ - 1) / rate_);
    // The decoders were built with 0, as the rate is not known before the header.
    tx_.set_half_sample(sample_ps_ / 2);
    rx_.set_half_sample(sample_ps_ / 2);
    map_channels(h);
    choose_invariants();
    const std::string sample = us_text(sample_ps_);
    report_.tolerances = {
        "edges within one sample (" + sample +
            ") plus 200 ppm of a duration: the servo's pulse "
            "against its compare value, the motor's high time and period",
        "a motor pulse or gap shorter than a sample may go unseen: a level held then stands for it",
        "a pulse of one sample on PB8 or PB5 is a glitch the analyser cannot resolve and is "
        "dropped",
        "each bit on PA9 and PA10 the majority of three samples a sixteenth of a bit apart about "
        "its middle, a start bit confirmed at its middle, as the USART reads it",
        "the accelerometer's words read on SCK's rising edges while PA4 is low"};
    char battery[96] = "form and rate only (no --battery-v)";
    if (options_.battery_v)
        std::snprintf(battery, sizeof battery, "values for %g V +/- %g V", *options_.battery_v,
                      options_.battery_tolerance_v);
    report_.battery = battery;
}

// Seeds the decoders with the wires' state at the first sample without queueing an event.
void BenchCheck::first_levels(uint64_t levels) {
    started_ = true;
    initial_ = last_ = levels;
    vane_.reset(bit(levels, kA), bit(levels, kB));
    // An idle serial line is high. Without a channel the line has to be seeded so, because bit()
    // would report low, which is the level of a start bit.
    tx_.reset(has(kTx) ? bit(levels, kTx) : true);
    rx_.reset(has(kRx) ? bit(levels, kRx) : true);
    spi_.reset(bit(levels, kSck));
    spi_.select(has(kNss) && !bit(levels, kNss));
    speed_.reset(bit(levels, kSpeed));
    direction_.reset(bit(levels, kDirection));
}

void BenchCheck::levels(uint64_t sample, uint64_t levels) {
    const Time t = time_of(sample);
    if (!started_) {
        first_levels(levels);
        latest_ = t;
        return;
    }
    latest_ = t;
    if (t > vchip::kMaxTime)
        throw CaptureError(report_.capture + ": sample " + std::to_string(sample) +
                           " lies past the longest capture judged (1e6 s)");
    // What events still to come may ask of the motor's wires lies after this.
    const Time floor = t > kHorizon + 2 * kLookahead ? t - kHorizon - 2 * kLookahead : 0;
    // Nothing is forgotten before the decision: no event has been delivered yet, and the queued
    // ones may reach back to the start of the recording.
    if (decided_) {
        speed_.forget_before(floor);
        direction_.forget_before(floor);
        while (!rx_done_.empty() && rx_done_.front() < floor)
            rx_done_.pop_front();
    }
    // The decoders and the held-back pulses catch up with t before the changes at t are applied,
    // so that what they complete is queued before the dispatch below.
    tx_.advance(t);
    rx_.advance(t);
    flush_glitches(sample, false);
    const uint64_t changed = levels ^ last_;
    last_ = levels;
    // The chip select before the clock when it falls, after when it rises.
    const bool nss_falls = has(kNss) && ((changed >> pins_[kNss]) & 1) && !bit(levels, kNss);
    // If both wires change in one sample, a clock edge that comes with the falling select belongs
    // to the new transfer, and one that comes with the rising select still belongs to the old.
    if (nss_falls)
        change(kNss, t, sample, levels);
    for (int p = 0; p < kPinCount; ++p) {
        if (p != kNss && has(static_cast<Pin>(p)) && ((changed >> pins_[p]) & 1))
            change(static_cast<Pin>(p), t, sample, levels);
    }
    if (!nss_falls && has(kNss) && ((changed >> pins_[kNss]) & 1))
        change(kNss, t, sample, levels);
    // At t = 10 ms, events up to 7.5 ms go to the judge.
    dispatch(t > kHorizon ? t - kHorizon : 0);
}

void BenchCheck::change(Pin p, Time t, uint64_t sample, uint64_t levels) {
    const bool level = bit(levels, p);
    // Counted before any glitch is dropped; end() uses both arrays to find wires that fell silent.
    last_change_[p] = t;
    ++change_count_[p];
    switch (p) {
        case kA:
        case kB:
            if (vane_.change(bit(levels, kA), bit(levels, kB))) {
                vane_history_.emplace_back(t, vane_.position());
                // Kept for the longest window the judge asks about, homing's included.
                while (vane_history_.size() > 1 &&
                       (vane_history_.front().first + 2 * vchip::kS < t ||
                        vane_history_.size() > (1u << 17))) {
                    // The position after the last dropped step is what held before the first kept
                    // one, so vane_position() can still answer for that time.
                    vane_before_ = vane_history_.front().second;
                    vane_history_.pop_front();
                }
            }
            return;
        case kIndex:
            push(Event{Event::Index, t, 0, level});
            return;
        case kServo:
        case kDirection: {
            Deglitch &g = glitch_[p];
            // A rise at sample 100 and a fall at 101 cancel out and neither is reported. With the
            // fall at 102, flush_glitches has already passed the rise on, and the fall is held
            // back in its turn.
            if (g.pending && sample <= g.sample + 1 && level != g.level) {
                g.pending = false;  // back at once: a one-sample glitch
                return;
            }
            if (g.pending)
                deglitched(p, g.t, g.level);
            // The time of the edge is stored with it, so being held back does not shift it.
            g = Deglitch{true, sample, t, level};
            return;
        }
        case kSpeed:
            // Recorded unfiltered, since a very short pulse can be a real duty cycle here.
            speed_.add(t, level);
            return;
        case kTx:
            tx_.change(t, level);
            return;
        case kRx:
            rx_.change(t, level);
            return;
        case kNss:
            // The select is active low; the decoder is told whether it is selected, the judge gets
            // the wire's level.
            spi_.select(!level);
            push(Event{Event::Cs, t, 0, level});
            return;
        case kSck:
            spi_.clock(t, level, bit(levels, kMosi), bit(levels, kMiso));
            return;
        case kMiso:
        case kMosi:
            return;  // read at the clock's edges
    }
}

void BenchCheck::deglitched(Pin p, Time t, bool level) {
    if (p == kServo) {
        push(Event{Event::Servo, t, 0, level});
        // Without a TX channel no sent byte can settle whether the loop was running, so the first
        // servo pulse does.
        if (level && !decided_ && !has(kTx))
            decide(true);
    } else {
        // Direction is not an event: the judge asks for it through motor_shows, which looks it up
        // in this history.
        direction_.add(t, level);
    }
}

void BenchCheck::flush_glitches(uint64_t sample, bool all) {
    for (const Pin p : {kServo, kDirection}) {
        Deglitch &g = glitch_[p];
        if (g.pending && (all || sample > g.sample + 1)) {
            g.pending = false;
            deglitched(p, g.t, g.level);
        }
    }
}

void BenchCheck::sent(const UartDecoder::Byte &b) {
    ++report_.sent;
    if (!decided_)
        decide(b.data != 'b');  // anything but the greeting's start: the loop was running
    // Queued under the start time, which lies in the past by now. The end is computed as ten bits
    // after it: start, eight data bits and stop.
    Event e{Event::Tx, b.start, 0};
    e.start = b.start;
    e.done = b.start + 10 * kBit;
    e.a = b.data;
    push(e);
}

void BenchCheck::got(const UartDecoder::Byte &b) {
    ++report_.received;
    // Stored at once as well as queued, because pwm_at must know of an interrupt that lies after
    // the event being delivered.
    rx_done_.push_back(b.done);
    Event e{Event::Rx, b.done, 0};
    e.start = b.start;
    e.done = b.done;
    e.a = b.data;
    e.level = !b.framing;
    push(e);
}

void BenchCheck::frame(Time start, uint8_t mosi, uint8_t miso) {
    // latest_ is the sample that completed the word, so the judge gets the word then, with its
    // earlier start alongside.
    Event e{Event::Spi, latest_, 0};
    e.start = start;
    e.a = mosi;
    e.b = miso;
    push(e);
}

void BenchCheck::decide(bool late) {
    decided_ = true;
    late_ = late;
    report_.joined_late = late;
    // The conversion has to be made here: JudgeProbes is a private base, which make_unique could
    // not convert to.
    judge_ = std::make_unique<campaign::Judge>(static_cast<campaign::JudgeProbes &>(*this), late);
    judge_->ignore(ignored_);
    judge_->forget_link_bytes();
    if (!has(kIndex))
        judge_->without_index();
    now_ = 0;
    // The judge starts from time 0 even when the decision falls later; the events queued meanwhile
    // are then replayed to it in order.
    judge_->start(0, bit(initial_, kIndex), has(kNss) && !bit(initial_, kNss));
}

void BenchCheck::dispatch(Time until) {
    // Events wait until a sent byte or a servo pulse settles how the recording began. If 100,000
    // pile up first, it is taken to have begun before the loop.
    if (!decided_) {
        if (events_.size() < kMostWaiting)
            return;  // what the capture joined is not known yet
        decide(false);
    }
    while (!events_.empty() && events_.top().t <= until) {
        // Copied before the pop, which destroys the queue's top element.
        const Event e = events_.top();
        events_.pop();
        deliver(e);
    }
}

void BenchCheck::deliver(const Event &e) {
    // Set before the judge is called, because its questions about the vane and the motor are
    // answered for this time.
    now_ = e.t;
    // What the judge may still ask about lies after this, or a little before.
    const Time keep = now_ > 2 * kLookahead ? now_ - 2 * kLookahead : 0;
    speed_.forget_before(keep);
    direction_.forget_before(keep);
    while (!rx_done_.empty() && rx_done_.front() < keep)
        rx_done_.pop_front();
    switch (e.kind) {
        case Event::Index:
            judge_->index_level(e.t, e.level);
            return;
        case Event::Tx:
            judge_->transmitted(e.start, e.done, e.a);
            return;
        case Event::Rx:
            judge_->received(e.start, e.done, e.a, e.level);
            return;
        case Event::Cs:
            judge_->chip_select(e.t, e.level);
            return;
        case Event::Spi:
            judge_->spi_frame(e.start, e.a, e.b);
            return;
        case Event::Servo:
            judge_->servo_edge(e.t, e.level);
            return;
    }
}

void BenchCheck::end(uint64_t samples) {
    const Time t = time_of(samples);
    // Set before the queue is drained, so that pwm_at does not look past the end of the recording.
    end_ = std::max(t, latest_);
    tx_.advance(end_);
    rx_.advance(end_);
    // The last edges have no later sample to confirm them and are passed on as they are.
    flush_glitches(samples, true);
    if (!decided_)
        decide(false);
    // Delivers whatever is left. This must come before finish(), and the decision before both,
    // since there is no judge until then.
    dispatch(vchip::kNever);
    now_ = end_;
    judge_->finish(end_);
    report_.duration_s = vchip::to_seconds(end_);
    constexpr Time kSilence = vchip::kS / 2;  // many of their periods, even the servo's
    for (const Pin p : {kTx, kServo, kNss, kSck}) {
        // A TX wire last seen moving at 3 s in a 10 s recording is listed with 3 s; had the
        // recording ended at 3.4 s, it would not be. Fewer than ten changes are too little to call
        // the wire active.
        if (has(p) && change_count_[p] >= 10 && last_change_[p] + kSilence < end_)
            report_.silent_from_s[kPins[p]] = vchip::to_seconds(last_change_[p]);
    }
    const auto &v = judge_->violation();
    report_.verdict = v ? *v : campaign::Verdict{};
    report_.verdict.simulated_s = report_.duration_s;
    report_.passes = judge_->passes();
    report_.first_pass = judge_->first_judged_pass();
    if (judge_->first_judged_at() != vchip::kNever)
        report_.first_pass_s = vchip::to_seconds(judge_->first_judged_at());
}

// ---- What the judge asks ----

long BenchCheck::vane_position() {
    // Finds the first step after now_ and takes the one before it. With steps to 5 at 1 ms and to
    // 6 at 2 ms, the answer for 1.5 ms is 5; a step exactly at now_ counts.
    auto it = std::upper_bound(vane_history_.begin(), vane_history_.end(), now_,
                               [](Time x, const std::pair<Time, long> &c) { return x < c.first; });
    return it == vane_history_.begin() ? vane_before_ : std::prev(it)->second;
}

void BenchCheck::vane_range(Time from, long at_from, Time to, long at_to, long &lo, long &hi) {
    lo = std::min(at_from, at_to);
    hi = std::max(at_from, at_to);
    // The kept steps begin after the window does, so its extremes may be lost; the range is
    // widened to 1440 counts below the higher end rather than risk a false violation.
    if (!vane_history_.empty() && vane_history_.front().first > from && vane_history_.size() > 1) {
        // Forgotten: any count.
        lo = hi - 1440;
        return;
    }
    auto it = std::upper_bound(vane_history_.begin(), vane_history_.end(), from,
                               [](Time x, const std::pair<Time, long> &c) { return x < c.first; });
    // Widens the range by the steps after from, up to and including to, so a swing out and back
    // between the two ends is covered.
    for (; it != vane_history_.end() && it->first <= to; ++it) {
        lo = std::min(lo, it->second);
        hi = std::max(hi, it->second);
    }
}

std::optional<std::vector<int>> BenchCheck::battery_values(Time) {
    if (!options_.battery_v)
        return std::nullopt;
    auto value = [](double volts) {
        const double code = std::round(std::clamp(volts / kFullScaleVolts, 0.0, 1.0) * 4095.0);
        // Integer division rounds down to whole volts. For 12 V +/- 0.3 V the ends come to 11 and
        // 12, and both are accepted.
        return static_cast<int>(static_cast<uint32_t>(code) * 13u / 4095u);
    };
    // The absolute value keeps the lower end below the upper one even for a negative tolerance.
    const double v = *options_.battery_v, tol = std::abs(options_.battery_tolerance_v);
    std::vector<int> values;
    for (int x = value(v - tol); x <= value(v + tol); ++x)
        values.push_back(x);
    return values;
}

bool BenchCheck::servo_shows(Time rise, Time fall, Time next_rise, uint32_t compare) {
    const double ratio = compare / 65536.0;
    const double high = static_cast<double>(fall - rise);
    const double expected = ratio * static_cast<double>(next_rise - rise);
    // Each measured duration can be off by a sample, and the period's error enters scaled by the
    // ratio. A compare value of 4096 over 20 ms expects 1.25 ms; at 1 MHz the margin is 1.0625 us
    // + 0.25 us.
    return std::abs(high - expected) <
           static_cast<double>(sample_ps_) * (1.0 + ratio) + kPpm * expected;
}

// Measures the first whole period after t, rising edge to rising edge. Where the look-ahead is cut
// short it falls back on the last whole period before t, and failing that on the level at t,
// reported as constant.
BenchCheck::Pwm BenchCheck::pwm_at(Time t) const {
    Pwm r;
    r.level = speed_.level_at(t);
    const auto &c = speed_.changes();
    Time limit = std::min(t + kLookahead, end_);
    const auto rx = std::upper_bound(rx_done_.begin(), rx_done_.end(), t);
    if (rx != rx_done_.end())
        limit = std::min(limit, *rx);
    // The period that starts at the next rising edge.
    Time rise = vchip::kNever, fall = vchip::kNever;
    const size_t after = speed_.first_after(t);
    for (size_t k = after; k < c.size() && c[k].first <= limit; ++k) {
        if (c[k].second && rise == vchip::kNever) {
            rise = c[k].first;
        } else if (!c[k].second && rise != vchip::kNever) {
            fall = c[k].first;
        } else if (c[k].second && fall != vchip::kNever) {
            // With edges rising at 10 us, falling at 20 us and rising at 50 us, the high time is
            // 10 us and the period 40 us.
            return Pwm{false, false, fall - rise, c[k].first - rise};
        }
    }
    const bool none = after >= c.size() || c[after].first > limit;
    // Silence proves a held level only if the full look-ahead could be searched; a shortened one
    // may just have missed the next edge.
    if (none && limit == t + kLookahead)
        return r;  // no edge for longer than two periods: held
    // Cut short by a byte or the capture's end: the last whole period before, if recent.
    if (after == 0)
        return r;
    size_t j = after - 1;  // the last rising edge at or before t
    if (!c[j].second) {
        if (j == 0)
            return r;
        --j;
    }
    // The levels alternate, so j - 2, j - 1 and j are a rise, a fall and a rise: one whole period.
    // It counts only if it ended less than 100 us before t.
    if (j >= 2 && c[j].first + kLookahead > t)
        return Pwm{false, false, c[j - 1].first - c[j - 2].first, c[j].first - c[j - 2].first};
    return r;
}

bool BenchCheck::motor_shows(bool direction, double duty_pct, double freq_hz) {
    if (direction_.level_at(now_) != direction)
        return false;
    const Pwm r = pwm_at(now_);
    // A frequency of 0 asks for a held output: high for a duty of 100 % or more, low otherwise.
    if (freq_hz == 0)
        return r.constant && r.level == (duty_pct >= 100);
    const double period = 1e12 / freq_hz, high = period * duty_pct / 100;
    // A pulse or gap within the tolerance may have fallen between samples. At 1 MHz and 25 kHz the
    // tolerance for the gap is about 1.008 us, so a steady high passes for 98 % duty, a gap of 0.8
    // us, but not for 97 %, a gap of 1.2 us.
    if (r.constant)
        return r.level ? period - high < tolerance(period) : high < tolerance(high);
    return std::abs(static_cast<double>(r.high) - high) < tolerance(high) &&
           std::abs(static_cast<double>(r.period) - period) < tolerance(period);
}

std::string BenchCheck::motor_seen() {
    // Read the same way as in motor_shows, so the message describes what was compared there.
    const Pwm r = pwm_at(now_);
    char seen[128];
    const double duty = r.constant
                            ? (r.level ? 100.0 : 0.0)
                            : 100.0 * static_cast<double>(r.high) / static_cast<double>(r.period);
    const double hz = r.constant ? 0.0 : 1e12 / static_cast<double>(r.period);
    std::snprintf(seen, sizeof seen, "direction %s, duty %.3f %%, %.1f Hz",
                  direction_.level_at(now_) ? "high" : "low", duty, hz);
    return seen;
}

}  // namespace

// Checks the form alone. Whether the channels exist and the pins are the board's is tested in
// map_channels, once the header is known.
std::map<std::string, std::string> load_channel_map(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw MapError(path + ": cannot be opened");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const nlohmann::json::parse_error &e) {
        throw MapError(path + ": not JSON: " + e.what());
    }
    if (!j.is_object())
        throw MapError(path + ": not an object of channel names to pins, as {\"D0\": \"PA0\"}");
    std::map<std::string, std::string> map;
    for (const auto &[name, pin] : j.items()) {
        if (!pin.is_string())
            throw MapError(path + ": '" + name + "': its pin is not a string");
        map[name] = pin.get<std::string>();
    }
    return map;
}

CheckReport check_capture(const std::string &path, const CheckOptions &options) {
    CheckReport report;
    // Set before reading starts, as the messages thrown from header() and levels() quote it.
    report.capture = path;
    BenchCheck check(options, report);
    read_capture(path, check);
    return report;
}

}  // namespace check
