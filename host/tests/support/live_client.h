// A WebSocket client as plain as a socket for the live view's tests, and what they read of a
// served boatsim: the port it says it listens on, the memory it holds.
#ifndef TESTS_LIVE_CLIENT_H
#define TESTS_LIVE_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "boatsim_process.h"

namespace live_client {

using boatsim_process::Child;
using boatsim_process::slurp;

inline const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// One masked text frame, as a browser sends it (payload under 126 bytes).
inline std::string ws_frame(const std::string &payload) {
    std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t k = 0; k < payload.size(); ++k)
        f += static_cast<char>(payload[k] ^ mask[k % 4]);
    return f;
}

// A WebSocket client as plain as a socket, which reads only when asked (a small receive buffer,
// so that a client that does not read is soon seen as one).
class RawSocket {
  public:
    explicit RawSocket(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        const int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawSocket() { close(fd_); }
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    bool send_all(const std::string &bytes) {
        return connected_ && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(bytes.size());
    }
    // The answer's head, up to its blank line, and the body's first bytes with it.
    std::string upgrade(const std::string &headers = "") {
        send_all("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + headers + "\r\n");
        return head();
    }
    std::string head() {
        std::string answer;
        char buffer[4096];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

    // Whatever has come, up to `n` bytes; 0 at the end, -1 on none within the time out.
    ssize_t read_some(char *buffer, size_t n) { return recv(fd_, buffer, n, 0); }

  private:
    int fd_;
    bool connected_ = false;
};

// The port a boatsim --serve child says it listens on (the last it said: a reset says it again),
// or 0 if it says none within 10 s.
inline int served_port(const Child &child, size_t said = 1) {
    for (int k = 0; k < 400; ++k) {
        const std::string err = child.err();
        size_t at = std::string::npos, count = 0;
        for (size_t from = err.find("live view on http://127.0.0.1:"); from != std::string::npos;
             from = err.find("live view on http://127.0.0.1:", from + 1)) {
            at = from;
            ++count;
        }
        if (count >= said)
            return std::atoi(err.c_str() + at + 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

// The most memory a process has held so far, in bytes.
inline size_t peak_memory(pid_t pid) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// Under the address sanitizer a process keeps what it frees for a while (256 MB of it), to
// catch a use after free; a child whose memory is measured is asked to keep little, or the
// sanitizer's keep would read as the program's growth.
inline void measured_children_keep_little() {
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#elif defined(__has_feature)
    const bool sanitized = __has_feature(address_sanitizer);
#else
    const bool sanitized = false;
#endif
    if (!sanitized)
        return;
    const char *given = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(given ? given : "") +
                                ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// The memory it holds now, in bytes.
inline size_t resident_memory(pid_t pid) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

}  // namespace live_client

#endif
