#include "live_server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>
#include <nlohmann/json.hpp>

#include "warn_limit.h"

namespace boatsim::live {

namespace {
using WsServer = websocketpp::server<websocketpp::config::asio>;
using Handle = websocketpp::connection_hdl;

// The console a browser that connects late is given: the tail of the link, as a terminal's
// scroll-back would keep it.
constexpr size_t kConsoleKept = 16 << 10;
// A pong is owed for each ping, and the library keeps each one it is asked to send however long
// the client leaves them unread. So a ping is answered only while the connection's kernel buffer
// is draining; pings that keep finding it full are a client that pings without reading, closed.
constexpr int kSocketBuffer = 64 << 10;
constexpr int kMostUnsent = 16 << 10;
constexpr unsigned kMostUnanswered = 32;
// Connections that have not finished their request yet, or finish it slowly (the library drops
// a handshake that takes longer), and every connection at once.
constexpr long kHandshakeMs = 3000;
constexpr size_t kMostConnections = 4 * LiveServer::kMostBrowsers;

// The connection's bytes the kernel holds unsent or unacknowledged.
int unsent_bytes(WsServer::connection_ptr con) {
    int n = 0;
    if (ioctl(con->get_raw_socket().native_handle(), SIOCOUTQ, &n) != 0)
        return 0;
    return n;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The name of a Host header ("name", "name:port", "[v6]:port"), lower-cased, or empty when it
// is none of these.
std::string host_name(std::string_view host) {
    std::string_view name = host, port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos)
            return "";
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return "";
        port = rest.empty() ? rest : rest.substr(1);
        if (!rest.empty() && port.empty())
            return "";
    } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty())
            return "";
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return "";
    return lower(name);
}
}  // namespace

// Splits at the last colon, so "[::1]:8080" gives "[::1]", then "::1" once the brackets are off,
// and port 8080. A plain "8080" keeps the default address, while ":8080" is refused because an
// empty address does not parse.
Endpoint parse_endpoint(const std::string &text) {
    Endpoint e;
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        e.address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (e.address.size() >= 2 && e.address.front() == '[' && e.address.back() == ']')
            e.address = e.address.substr(1, e.address.size() - 2);
        asio::error_code ec;
        asio::ip::make_address(e.address, ec);
        if (ec)
            throw std::invalid_argument("expected [ADDR:]PORT with ADDR an IP address, got \"" +
                                        text + "\"");
    }
    unsigned long n = 0;
    // The length and digit tests come before std::stoul, which would otherwise accept a sign or
    // leading spaces and throw on a huge number. Five digits reach 99999 at most, so the range
    // test can't overflow.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoul(port)) > 65535) {
        throw std::invalid_argument("expected [ADDR:]PORT with PORT from 0 to 65535, got \"" +
                                    text + "\"");
    }
    e.port = static_cast<uint16_t>(n);
    return e;
}

// Text that does not parse counts as not loopback, so check_serve then asks for a token.
bool is_loopback(const std::string &address) {
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

bool same_token(std::string_view given, std::string_view expected) {
    // Every byte of the longer is looked at whatever the first difference.
    const size_t n = std::max(given.size(), expected.size());
    // A difference in length is recorded at the start: the shorter string is padded with zeros
    // below, and a longer one ending in NUL bytes would otherwise compare equal.
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    for (size_t k = 0; k < n; ++k) {
        const unsigned a = k < given.size() ? static_cast<unsigned char>(given[k]) : 0u;
        const unsigned b = k < expected.size() ? static_cast<unsigned char>(expected[k]) : 0u;
        diff |= a ^ b;
    }
    return diff == 0;
}

std::string_view path_of(std::string_view resource) {
    // Without a '?' find gives npos, and substr then takes the whole target.
    return resource.substr(0, resource.find('?'));
}

// The first "token=" pair wins, and its value is returned as it stands, with no percent-decoding.
// For "/?a=1&token=xy" the loop drops "a=1&" and returns "xy".
std::string token_of(std::string_view resource) {
    const size_t q = resource.find('?');
    if (q == std::string_view::npos)
        return "";
    std::string_view query = resource.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, 6) == "token=")
            return std::string(pair.substr(6));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return "";
}

bool host_allowed(std::string_view host, const std::string &bound,
                  const std::vector<std::string> &names) {
    const std::string name = host_name(host);
    if (name.empty())
        return false;
    if (name == "localhost")
        return true;
    asio::error_code ec;
    const asio::ip::address given = asio::ip::make_address(name, ec);
    const bool address = !ec;
    const auto same = [&](const std::string &other) {
        if (!address)
            return other == name;
        asio::error_code bad;
        const asio::ip::address a = asio::ip::make_address(other, bad);
        return !bad && a == given;
    };
    if (address) {
        const asio::ip::address own = asio::ip::make_address(bound, ec);
        if (!ec && own.is_unspecified())
            return true;
    }
    return same(bound) || std::any_of(names.begin(), names.end(), same);
}

bool origin_allowed(std::string_view origin, std::string_view host) {
    return origin.empty() || lower(origin) == "http://" + lower(host);
}

std::string check_host_name(const std::string &name) {
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(name, ec);
    if (!ec)
        return a.to_string();
    bool ok = !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-';
    for (const char c : name) {
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
    }
    if (!ok) {
        throw std::invalid_argument(
            "--serve-host: expected a host name (letters, digits, '-', "
            "'.') or an IP address, got \"" +
            name.substr(0, 64) + "\"");
    }
    return lower(name);
}

Refusal refusal_of(const Request &r, const std::string &address,
                   const std::vector<std::string> &hosts, const std::string &token) {
    // Told back only in the letters a host name has: the answer is no page of anyone's.
    std::string host;
    for (const char c : r.host.substr(0, 64))
        host += std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".-:[]", c) ? c : '?';
    if (!host_allowed(r.host, address, hosts)) {
        return {403,
                "boatsim: this boat is served as " + address +
                    ", localhost or a name given with --serve-host, not as \"" + host + "\"\n",
                "refused a request for another host", host};
    }
    if (!origin_allowed(r.origin, r.host)) {
        return {403, "boatsim: the live view answers its own page only\n",
                "refused a request from another origin", std::string(r.origin.substr(0, 64))};
    }
    if (!token.empty() && !same_token(token_of(r.resource), token)) {
        return {403, "boatsim: this page needs its token (?token=...)\n",
                r.websocket ? "refused a WebSocket without the right token"
                            : "refused a request without the right token",
                ""};
    }
    // RFC 6455's framing only: the older drafts' frames have no length, and the library would
    // keep one that never ends.
    if (r.websocket && r.websocket_version != "13") {
        return {426, "boatsim: WebSocket version 13 (RFC 6455) only\n",
                "refused a WebSocket of an old draft", ""};
    }
    return {};
}

struct LiveServer::Impl {
    // What the network thread keeps of each open WebSocket.
    struct Browser {
        std::string ping;  // the last ping's payload, while its pong is due
        bool pong_due = false;
        unsigned unanswered = 0;  // pings in a row that found the kernel's buffer full
    };

    WsServer server;
    std::thread thread;
    std::string page, token, address;
    std::vector<std::string> hosts;
    WarnLimit warnings;
    std::unique_ptr<asio::steady_timer> tick;
    // The network thread's own.
    std::map<Handle, Browser, std::owner_less<Handle>> browsers;
    std::vector<Handle> connections;  // every one accepted, as long as it lives
    std::string console;
    std::atomic<size_t> browser_count{0};
    // Shared with the run.
    std::mutex mutex;
    std::condition_variable arrived;
    ControlQueue controls;

    explicit Impl(FILE *log) : warnings(log) {}

    size_t live_connections() {
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const Handle &h) { return h.expired(); }),
                          connections.end());
        return connections.size();
    }

    // The request judged, and the connections counted; the refusal warned of.
    Refusal refusal(WsServer::connection_ptr con, bool websocket) {
        const std::string host = con->get_request_header("Host");
        const std::string origin = con->get_request_header("Origin");
        const std::string version = con->get_request_header("Sec-WebSocket-Version");
        Refusal r = refusal_of({host, origin, con->get_resource(), websocket, version}, address,
                               hosts, token);
        if (r.status == 0 && live_connections() > kMostConnections)
            r = {503, "boatsim: too many connections at once\n", "refused a connection",
                 "too many open"};
        if (r.status == 0 && websocket && browsers.size() >= kMostBrowsers) {
            r = {503,
                 "boatsim: the live view serves " + std::to_string(kMostBrowsers) +
                     " WebSockets at once; close one first\n",
                 "refused a WebSocket", "too many open"};
        }
        if (r.status != 0) {
            warnings.warn(r.kind, r.detail);
            con->set_status(static_cast<websocketpp::http::status_code::value>(r.status));
            con->set_body(r.body);
            if (r.status == 426)
                con->replace_header("Sec-WebSocket-Version", "13");
        }
        return r;
    }

    void on_http(Handle h) {
        WsServer::connection_ptr con = server.get_con_from_hdl(h);
        if (refusal(con, false).status != 0)
            return;
        if (path_of(con->get_resource()) != "/") {
            con->set_status(websocketpp::http::status_code::not_found);
            con->set_body("boatsim: the live view has one page, /\n");
            return;
        }
        con->set_status(websocketpp::http::status_code::ok);
        con->append_header("Content-Type", "text/html; charset=utf-8");
        con->append_header("Cache-Control", "no-store");
        // Nothing but this page's own script and style, and its own WebSocket.
        con->append_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; style-src "
                           "'unsafe-inline'; img-src data:; connect-src 'self'");
        con->set_body(page);
    }

    bool on_validate(Handle h) {
        WsServer::connection_ptr con = server.get_con_from_hdl(h);
        if (refusal(con, true).status != 0)
            return false;
        // Counted from here, so that handshakes under way count too.
        browsers[h] = Browser{};
        browser_count = browsers.size();
        return true;
    }

    void on_open(Handle h) {
        // What the console would have shown so far, so that a reload finds it again.
        nlohmann::json hello;
        hello["console"] = console;
        asio::error_code ec;
        server.send(h, hello.dump(), websocketpp::frame::opcode::text, ec);
    }

    // Also serves as the fail handler. A connection whose handshake failed was never inserted, and
    // erasing an absent handle changes nothing.
    void on_close(Handle h) {
        browsers.erase(h);
        browser_count = browsers.size();
    }

    // The library answers a ping at once unless told not to: here every ping of one read is
    // answered once, the last, when the read is done.
    bool on_ping(Handle h, std::string payload) {
        const auto found = browsers.find(h);
        if (found == browsers.end())
            return false;
        Browser &b = found->second;
        b.ping = std::move(payload);
        if (!b.pong_due) {
            b.pong_due = true;
            asio::post(server.get_io_service(), [this, h] { answer_ping(h); });
        }
        return false;
    }

    void answer_ping(Handle h) {
        const auto found = browsers.find(h);
        asio::error_code ec;
        WsServer::connection_ptr con = server.get_con_from_hdl(h, ec);
        if (found == browsers.end() || ec)
            return;
        Browser &b = found->second;
        b.pong_due = false;
        if (con->get_buffered_amount() == 0 && unsent_bytes(con) < kMostUnsent) {
            b.unanswered = 0;
            con->pong(b.ping, ec);
            return;
        }
        if (++b.unanswered == kMostUnanswered) {
            warnings.warn("closed a WebSocket", "it pings and does not read the answers");
            con->close(websocketpp::close::status::policy_violation, "pings faster than it reads",
                       ec);
        }
    }

    void on_message(Handle, WsServer::message_ptr message) {
        std::string why;
        const std::optional<Control> c = parse_control(message->get_payload(), why);
        if (!c) {
            warnings.warn("ignored a control message", why);
            return;
        }
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = controls.push(*c);
        }
        if (!taken) {
            warnings.warn("dropped a control message",
                          "controls come faster than the run takes them");
            return;
        }
        arrived.notify_all();
    }

    void send_all(const std::string &frame, const std::string &link_text) {
        console += link_text;
        if (console.size() > kConsoleKept)
            console.erase(0, console.size() - kConsoleKept);
        for (const auto &[h, b] : browsers) {
            asio::error_code ec;
            WsServer::connection_ptr con = server.get_con_from_hdl(h, ec);
            // A browser that falls behind misses frames rather than queue them.
            if (ec || con->get_buffered_amount() + frame.size() > kMostWaiting)
                continue;
            con->send(frame, websocketpp::frame::opcode::text);
        }
    }

    // Once a second: the warnings held back.
    void every_second() {
        warnings.flush();
        tick->expires_after(std::chrono::seconds(1));
        tick->async_wait([this](const asio::error_code &ec) {
            if (!ec)
                every_second();
        });
    }

    void handlers() {
        server.set_http_handler([this](Handle h) { on_http(h); });
        server.set_validate_handler([this](Handle h) { return on_validate(h); });
        server.set_open_handler([this](Handle h) { on_open(h); });
        server.set_close_handler([this](Handle h) { on_close(h); });
        server.set_fail_handler([this](Handle h) { on_close(h); });
        server.set_ping_handler(
            [this](Handle h, std::string payload) { return on_ping(h, std::move(payload)); });
        server.set_message_handler(
            [this](Handle h, WsServer::message_ptr message) { on_message(h, message); });
        server.set_tcp_pre_init_handler([this](Handle h) {
            live_connections();
            connections.push_back(h);
            // A kernel buffer of a known size, so that a full one is seen (answer_ping).
            asio::error_code ec;
            server.get_con_from_hdl(h)->get_raw_socket().set_option(
                asio::socket_base::send_buffer_size(kSocketBuffer), ec);
        });
    }
};

LiveServer::LiveServer(const Endpoint &where, std::string token, std::string page, FILE *log,
                       std::vector<std::string> hosts)
    : impl_(std::make_unique<Impl>(log)), address_(where.address), token_(token) {
    Impl &m = *impl_;
    m.page = std::move(page);
    m.token = std::move(token);
    m.address = where.address;
    m.hosts = std::move(hosts);
    // stdout carries the link's bytes only: the library's own logs are off.
    m.server.clear_access_channels(websocketpp::log::alevel::all);
    m.server.clear_error_channels(websocketpp::log::elevel::all);
    m.server.get_alog().set_ostream(&std::cerr);
    m.server.get_elog().set_ostream(&std::cerr);
    m.server.init_asio();
    m.server.set_reuse_addr(true);
    // Controls are a few dozen bytes; anything far larger closes that connection.
    m.server.set_max_message_size(16 * kMaxControlBytes);
    m.server.set_max_http_body_size(16 * kMaxControlBytes);
    m.server.set_open_handshake_timeout(kHandshakeMs);
    m.server.set_close_handshake_timeout(kHandshakeMs);
    m.handlers();
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(where.address, ec);
    if (ec)
        throw ServerError("--serve: " + where.address + " is no IP address");
    m.server.listen(asio::ip::tcp::endpoint(address, where.port), ec);
    if (ec)
        throw ServerError("--serve: cannot listen on " + where.address + ":" +
                          std::to_string(where.port) + ": " + ec.message());
    const asio::ip::tcp::endpoint bound = m.server.get_local_endpoint(ec);
    if (ec)
        throw ServerError("--serve: " + ec.message());
    port_ = bound.port();
    m.server.start_accept(ec);
    if (ec)
        throw ServerError("--serve: " + ec.message());
    m.tick = std::make_unique<asio::steady_timer>(m.server.get_io_service());
    m.every_second();
    m.thread = std::thread([&m] {
        // A browser's misbehaviour costs its connection only.
        for (;;) {
            try {
                m.server.run();
                return;
            } catch (const std::exception &e) {
                m.warnings.warn("a connection failed", e.what());
            }
        }
    });
}

LiveServer::~LiveServer() {
    Impl &m = *impl_;
    asio::post(m.server.get_io_service(), [&m] {
        asio::error_code ec;
        m.server.stop_listening(ec);
        m.tick->cancel();
        for (const auto &[h, b] : m.browsers)
            m.server.close(h, websocketpp::close::status::going_away, "boatsim stopped", ec);
    });
    // The closing handshakes get a moment; the listener is closed at once.
    asio::steady_timer last_call(m.server.get_io_service(), std::chrono::milliseconds(30));
    last_call.async_wait([&m](const asio::error_code &) { m.server.stop(); });
    m.thread.join();
}

std::string LiveServer::url() const {
    const bool v6 = address_.find(':') != std::string::npos;
    std::string u =
        "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + "/";
    if (!token_.empty())
        u += "?token=" + token_;
    return u;
}

void LiveServer::publish(std::string frame, std::string link_text) {
    Impl &m = *impl_;
    // With no browser and no link text there is nothing to send or keep. Link text alone is still
    // posted, for the console.
    if (m.browser_count == 0 && link_text.empty())
        return;
    // The strings are moved into the task because it runs later on the network thread, after this
    // call has returned.
    asio::post(m.server.get_io_service(),
               [&m, frame = std::move(frame), link_text = std::move(link_text)] {
                   m.send_all(frame, link_text);
               });
}

void LiveServer::warn_control(const std::string &why) {
    impl_->warnings.warn("ignored a control this run cannot take", why);
}

std::vector<Control> LiveServer::take_controls() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->controls.take();
}

void LiveServer::wait_for_control(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate makes this return at once if controls are already queued, and sleep on after a
    // spurious wake-up. Nothing is removed, and the caller is not told whether the time ran out:
    // call take_controls() afterwards.
    impl_->arrived.wait_for(lock, most, [this] { return !impl_->controls.empty(); });
}

size_t LiveServer::browsers() const {
    return impl_->browser_count;
}

}  // namespace boatsim::live
