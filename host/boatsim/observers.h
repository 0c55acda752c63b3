// What the user asked to see of a run, each as an observer of the board: it subscribes to what it
// needs when made, writes as the run goes, and keeps nothing that grows with the run.
#ifndef BOATSIM_OBSERVERS_H
#define BOATSIM_OBSERVERS_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>

#include "board/board.h"
#include "firmware_runner.h"
#include "pty_link.h"
#include "serial_log.h"
#include "vcd_writer.h"

namespace boatsim {

// The boat's bytes on stdout, a line at a time.
class StdoutEcho {
  public:
    explicit StdoutEcho(board::SerialPeer &peer);
};

// The boat's bytes on the pseudo-terminal.
class PtyEcho {
  public:
    PtyEcho(board::SerialPeer &peer, PtyLink &pty);
};

// What is typed on the pseudo-terminal, onto the line to the boat. Read only while fewer than
// kMostWaiting characters wait for the line, about a quarter of a second of it at 9600 baud:
// beyond that, typed bytes stay in the kernel's buffer and a writer pasting faster than the line
// is held back, so that nothing is lost and nothing piles up here.
class PtyTyping {
  public:
    static constexpr size_t kMostWaiting = 256;
    PtyTyping(board::SerialPeer &peer, PtyLink &pty) : peer_(peer), pty_(pty) {}
    // Waits up to `timeout_ms` (0: not at all) for typed bytes; while the line is full, only
    // waits.
    void take(int timeout_ms);

  private:
    board::SerialPeer &peer_;
    PtyLink &pty_;
};

// The trace's rows, one every `period` from time 0.
class TraceSampler {
  public:
    TraceSampler(board::Board &board, const FirmwareRunner &firmware, std::ostream &out,
                 vchip::Time period);

  private:
    vchip::Event sample_;
};

// The pins' waveforms.
class PinWaveforms {
  public:
    PinWaveforms(vchip::Chip &chip, std::ostream &out);
    void finish() { vcd_->finish(chip_.now()); }

  private:
    vchip::Chip &chip_;
    std::unique_ptr<VcdWriter> vcd_;  // the pins' listeners hold on to it
};

// Both directions of the link, counted, and written to the serial log when there is one. With
// no log the bytes are only counted, without putting the two directions in order.
class LinkLog {
  public:
    LinkLog(board::Board &board, std::ostream *out);
    // The run ends now: a byte the peer has not finished sending is not counted.
    void finish();
    uint64_t boat_to_peer() const { return counts_[0]; }
    uint64_t peer_to_boat() const { return counts_[1]; }

  private:
    void count_sent_ended(vchip::Time now);

    vchip::Scheduler &scheduler_;
    std::ostream *out_;
    uint64_t counts_[2] = {0, 0};
    std::optional<LinkMerge> merge_;
    std::deque<vchip::Time> sending_ends_;  // without a log: the ends of bytes being sent
};

}  // namespace boatsim

#endif
