/*
 * Opens a pseudo-terminal pair, makes its terminal side raw, and passes bytes through the master
 * side. send() and receive() both use the non-blocking master; the slave descriptor serves for the
 * settings and for discarding unread input.
 */
#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace boatsim {

namespace {
[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string("pseudo-terminal: ") + what + ": " + std::strerror(errno));
}
}  // namespace

PtyLink::PtyLink() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
        fail("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        // A constructor that throws gets no destructor call, so each failure from here on closes
        // master_ itself.
        close(master_);
        fail("grantpt/unlockpt");
    }
    const char *name = ptsname(master_);
    if (name == nullptr) {
        close(master_);
        fail("ptsname");
    }
    path_ = name;
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        close(master_);
        fail(path_.c_str());
    }
    // Raw bytes both ways, as on a serial line: no echo, no line editing, no CR/LF rewriting.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(slave_, TCSANOW, &tio);
    // Non-blocking, so a full buffer makes write() fail with EAGAIN, and the read loop in
    // receive() ends once drained instead of hanging.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyLink::~PtyLink() {
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

void PtyLink::send(uint8_t byte) {
    if (write(master_, &byte, 1) == 1)
        return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Discards what the terminal side has not read, then tries this byte once more; a second
        // failure loses it.
        tcflush(slave_, TCIFLUSH);
        (void)!write(master_, &byte, 1);
    }
}

std::vector<uint8_t> PtyLink::receive(int timeout_ms, size_t at_most) {
    std::vector<uint8_t> bytes;
    if (at_most == 0) {
        poll(nullptr, 0, timeout_ms);
        return bytes;
    }
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
        return bytes;
    uint8_t buffer[256];
    while (bytes.size() < at_most) {
        // With at_most 300, a full first read of 256 bytes leaves the next one asking for 44.
        const ssize_t n = read(master_, buffer, std::min(sizeof buffer, at_most - bytes.size()));
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace boatsim
