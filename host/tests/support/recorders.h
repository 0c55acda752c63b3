// The models keep nothing of what went over their lines; a test that wants to look back at it
// subscribes one of these before the run.
#ifndef ORVANEL_TESTS_RECORDERS_H
#define ORVANEL_TESTS_RECORDERS_H

#include <vector>

#include "board/serial_peer.h"
#include "vchip/spi.h"
#include "vchip/usart.h"

// Every character the USART sent, in order.
class UsartRecorder {
  public:
    explicit UsartRecorder(vchip::Usart &usart) {
        usart.on_transmit([this](const vchip::UsartFrame &f) { frames.push_back(f); });
    }
    UsartRecorder(const UsartRecorder &) = delete;
    UsartRecorder &operator=(const UsartRecorder &) = delete;
    std::vector<vchip::UsartFrame> frames;
};

// Every frame the SPI port exchanged, in order.
class SpiRecorder {
  public:
    explicit SpiRecorder(vchip::Spi &spi) {
        spi.on_frame([this](const vchip::SpiFrame &f) { frames.push_back(f); });
    }
    SpiRecorder(const SpiRecorder &) = delete;
    SpiRecorder &operator=(const SpiRecorder &) = delete;
    std::vector<vchip::SpiFrame> frames;
};

// The bytes the peer made out, and those it queued, with their times.
class PeerRecorder {
  public:
    explicit PeerRecorder(board::SerialPeer &peer) {
        peer.on_receive([this](const board::PeerByte &b) { received.push_back(b); });
        peer.on_send([this](const board::PeerByte &b) { sent.push_back(b); });
    }
    PeerRecorder(const PeerRecorder &) = delete;
    PeerRecorder &operator=(const PeerRecorder &) = delete;
    std::vector<board::PeerByte> received, sent;
};

#endif
