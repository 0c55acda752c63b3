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

// A page whose name is made to resolve to this machine (DNS rebinding) sends its own name as
// the Host, and as its Origin: the server answers only a Host that names it. That is the address
// it is bound to (any IP address when it listens on all of them: a page cannot rebind an
// address), localhost, or one of `names`, at any port (a tunnel forwards another).
bool host_allowed(std::string_view host, const std::string &bound,
                  const std::vector<std::string> &names);
// A WebSocket's Origin: none (no browser sends none), or this very page's, http:// and the Host.
bool origin_allowed(std::string_view origin, std::string_view host);
// A request as the server judges it before it serves the page or opens a WebSocket.
struct Request {
    std::string_view host, origin, resource;
    bool websocket = false;
    std::string_view websocket_version;
};
// How a request is refused: its status (0: it is not), what the client is told, and what the
// log is told (a fixed kind, then the particulars).
struct Refusal {
    int status = 0;
    std::string body, kind, detail;
};
// Another host or origin, or no right token: 403, whatever else the request says; a WebSocket of
// any version but 13 (RFC 6455): 426. `address` is the one bound, `hosts` the names given.
Refusal refusal_of(const Request &r, const std::string &address,
                   const std::vector<std::string> &hosts, const std::string &token);

// A name for --serve-host: a DNS name (letters, digits, '-', '.') or an IP address, lower-cased.
// Throws std::invalid_argument with what was expected.
std::string check_host_name(const std::string &name);

class ServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LiveServer {
  public:
    // WebSockets open at once; the next is answered 503.
    static constexpr size_t kMostBrowsers = 16;
    // What a browser may have waiting to be sent: past it, frames are skipped for it.
    static constexpr size_t kMostWaiting = 256 << 10;

    // Listens at once (a port in use is an error here, before the run). An empty token lets any
    // request in; the caller allows that on loopback only. Warnings go to `log` (may be null).
    // `hosts`: the names the server answers to besides its address and localhost.
    LiveServer(const Endpoint &where, std::string token, std::string page, FILE *log,
               std::vector<std::string> hosts = {});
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
    // To the log the server warns on, at most once a second: a control the run could not take.
    void warn_control(const std::string &why);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::string address_, token_;
};

}  // namespace boatsim::live

#endif
