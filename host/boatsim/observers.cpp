/*
 * Connects a run's events to what the user sees: received bytes to stdout or the pseudo-terminal,
 * board samples to the trace, pin edges to the waveform file, and link bytes to the counts and
 * log. The constructors subscribe and the scheduler or the peer then drives the callbacks, several
 * of which hold plain references, so what they refer to must last as long as they can be called.
 */
#include "observers.h"

#include <vector>

#include "terminal_line.h"
#include "trace_csv.h"

namespace boatsim {

StdoutEcho::StdoutEcho(board::SerialPeer &peer) {
    peer.on_receive([](const board::PeerByte &received) {
        terminal::before_stdout();
        std::fputc(received.byte, stdout);
        terminal::wrote_stdout(received.byte);
        if (received.byte == '\n')
            std::fflush(stdout);
    });
}

PtyEcho::PtyEcho(board::SerialPeer &peer, PtyLink &pty) {
    peer.on_receive([&pty](const board::PeerByte &received) { pty.send(received.byte); });
}

void PtyTyping::take(int timeout_ms) {
    const size_t waiting = peer_.waiting();
    // With 250 characters waiting, at most 6 more are read. At 256 or above the room is 0, as the
    // unsigned subtraction would otherwise wrap to a huge number.
    const std::vector<uint8_t> typed =
        pty_.receive(timeout_ms, waiting < kMostWaiting ? kMostWaiting - waiting : 0);
    if (!typed.empty())
        peer_.send(typed);
}

TraceSampler::TraceSampler(board::Board &board, const FirmwareRunner &firmware, std::ostream &out,
                           vchip::Time period)
    : sample_(board.chip().scheduler, [this, &board, &firmware, &out, period] {
          out << trace_row(board.observe(firmware)) << '\n';
          // Each row books the next, so only one event is pending however long the run.
          sample_.schedule_in(period);
      }) {
    out << kTraceHeader << (board.world() ? kWorldTraceColumns : "") << '\n';
    sample_.schedule_at(0);
}

namespace {
struct Probe {
    vchip::Gpio &port;
    int pin;
    const char *name;
};
}  // namespace

PinWaveforms::PinWaveforms(vchip::Chip &chip, std::ostream &out) : chip_(chip) {
    const std::vector<Probe> probes = {
        {chip.gpioa, 0, "PA0"}, {chip.gpioa, 1, "PA1"},   {chip.gpioa, 8, "PA8"},
        {chip.gpiob, 8, "PB8"}, {chip.gpiob, 0, "PB0"},   {chip.gpiob, 5, "PB5"},
        {chip.gpioa, 9, "PA9"}, {chip.gpioa, 10, "PA10"}, {chip.gpioa, 4, "PA4"},
        {chip.gpioa, 5, "PA5"}, {chip.gpioa, 6, "PA6"},   {chip.gpioa, 7, "PA7"}};
    std::vector<VcdWriter::Wire> wires;
    for (const Probe &p : probes)
        wires.push_back({p.name, p.port.level(p.pin)});
    vcd_ = std::make_unique<VcdWriter>(out, "boat", wires);
    // A probe's place in the list is also its wire's number: PB8 is 3 in both. The listener
    // captures that number and not the probe, because the list is gone when the constructor
    // returns.
    for (size_t k = 0; k < probes.size(); ++k) {
        probes[k].port.watch(probes[k].pin, [vcd = vcd_.get(), &chip, k](bool level) {
            vcd->change(k, level, chip.now());
        });
    }
    // The timer outputs report their edges only where someone asks for them; the sail servo
    // already asks for PB8's.
    chip.gpiob.track_edges(0);
}

LinkLog::LinkLog(board::Board &board, std::ostream *out)
    : scheduler_(board.chip().scheduler), out_(out) {
    if (out_ == nullptr) {
        board.peer().on_receive([this](const board::PeerByte &) { ++counts_[0]; });
        board.peer().on_send([this](const board::PeerByte &b) {
            // Settling the ended bytes at each send keeps the queue short. Between sends the count
            // can lag until the next send or finish().
            count_sent_ended(scheduler_.now());
            sending_ends_.push_back(b.end);
        });
        return;
    }
    merge_.emplace(scheduler_, board.peer(), [this](const LinkMerge::Logged &l) {
        ++counts_[l.direction == Direction::BoatToPeer ? 0 : 1];
        *out_ << serial_log_line(l.b.start, l.direction, l.b.byte, l.b.framing_error, l.b.fault,
                                 l.b.break_chars)
              << '\n';
    });
}

// The peer sends one character at a time, so the ends come in order.
void LinkLog::count_sent_ended(vchip::Time now) {
    // With ends at 10, 20 and 30 and now at 20, two are counted and the third stays: a byte ending
    // right now is complete.
    while (!sending_ends_.empty() && sending_ends_.front() <= now) {
        sending_ends_.pop_front();
        ++counts_[1];
    }
}

void LinkLog::finish() {
    if (merge_)
        merge_->finish();
    count_sent_ended(scheduler_.now());
    // What is left was cut off by the end of the run; dropping it keeps a second finish() from
    // counting it later.
    sending_ends_.clear();
}

}  // namespace boatsim
