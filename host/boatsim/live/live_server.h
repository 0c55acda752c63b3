// The live view's server: one page over HTTP and a WebSocket per browser, on a thread of its own.
// The run never calls into the network: it hands frames over and takes the browsers' controls
// from a small locked queue, at its own pace, so the models never see the thread.
#ifndef BOATSIM_LIVE_SERVER_H
#define BOATSIM_LIVE_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"

namespace boatsim::live {

// Where to listen: [ADDR:]PORT, ADDR an IPv4 address (127.0.0.1 when left out), PORT 0 for any.
struct Endpoint {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
};
// Throws std::invalid_argument with what was expected.
Endpoint parse_endpoint(const std::string &text);
bool is_loopback(const std::string &address);

// Equal strings, in a time that does not tell how much of a guess was right.
bool same_token(std::string_view given, std::string_view expected);
// The token=... of a request's target ("/path?a=b&token=..."), empty if none.
std::string token_of(std::string_view resource);
// The request's path, without its query.
std::string_view path_of(std::string_view resource);

class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LiveServer {
  public:
    // Listens at once (a port in use is an error here, before the run). An empty token lets any
    // request in; the caller allows that on loopback only. Warnings go to `log` (may be null).
    LiveServer(const Endpoint &where, std::string token, std::string page, FILE *log);
    ~LiveServer();  // closes every connection and the listener, joins the thread
    LiveServer(const LiveServer &) = delete;
    LiveServer &operator=(const LiveServer &) = delete;

    uint16_t port() const { return port_; }
    std::string url() const;  // the page's, token included

    // To every browser; a browser that cannot keep up misses frames rather than queue them.
    // Link text also goes to the console kept for browsers that connect later.
    void publish(std::string frame, std::string link_text);
    // The controls received since the last call, oldest first.
    std::vector<Control> take_controls();
    // Waits until a control is there or `most` has passed.
    void wait_for_control(std::chrono::milliseconds most);
    size_t browsers() const;
    // To the log the server warns on: a control the run could not take.
    void warn(const std::string &what);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::string address_, token_;
};

}  // namespace boatsim::live

#endif
