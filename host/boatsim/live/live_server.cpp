#include "live_server.h"

#include <atomic>
#include <set>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>
#include <nlohmann/json.hpp>

namespace boatsim::live {

namespace {
using WsServer = websocketpp::server<websocketpp::config::asio>;
using Handle = websocketpp::connection_hdl;

// What a browser is sent at most while it has not read what it was sent: past it, frames are
// skipped for it. A frame is a few kilobytes.
constexpr size_t kMostBuffered = 1 << 20;
// The console a browser that connects late is given: the tail of the link, as a terminal's
// scroll-back would keep it.
constexpr size_t kConsoleKept = 16 << 10;
// Controls not yet taken by the run; a flood beyond this loses the oldest.
constexpr size_t kMostControls = 256;
}  // namespace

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
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        (n = std::stoul(port)) > 65535) {
        throw std::invalid_argument("expected [ADDR:]PORT with PORT from 0 to 65535, got \"" +
                                    text + "\"");
    }
    e.port = static_cast<uint16_t>(n);
    return e;
}

bool is_loopback(const std::string &address) {
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

bool same_token(std::string_view given, std::string_view expected) {
    // Every byte of the longer is looked at whatever the first difference.
    const size_t n = std::max(given.size(), expected.size());
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    for (size_t k = 0; k < n; ++k) {
        const unsigned a = k < given.size() ? static_cast<unsigned char>(given[k]) : 0u;
        const unsigned b = k < expected.size() ? static_cast<unsigned char>(expected[k]) : 0u;
        diff |= a ^ b;
    }
    return diff == 0;
}

std::string_view path_of(std::string_view resource) {
    return resource.substr(0, resource.find('?'));
}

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

struct LiveServer::Impl {
    WsServer server;
    std::thread thread;
    std::string page, token;
    FILE *log;
    // The network thread's own.
    std::set<Handle, std::owner_less<Handle>> browsers;
    std::string console;
    std::atomic<size_t> browser_count{0};
    // Shared with the run.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Control> controls;

    void warn(const std::string &what) {
        if (log) {
            std::fprintf(log, "boatsim: live view: %s\n", what.c_str());
            std::fflush(log);
        }
    }

    bool allowed(WsServer::connection_ptr con) {
        return token.empty() || same_token(token_of(con->get_resource()), token);
    }

    // A page of another site open in the same browser must not steer the boat: a WebSocket from
    // a page the browser got elsewhere carries that page's origin.
    static bool same_origin(WsServer::connection_ptr con) {
        const std::string origin = con->get_request_header("Origin");
        return origin.empty() || origin == "http://" + con->get_request_header("Host");
    }

    void on_http(Handle h) {
        WsServer::connection_ptr con = server.get_con_from_hdl(h);
        if (!allowed(con)) {
            con->set_status(websocketpp::http::status_code::forbidden);
            con->set_body("boatsim: this page needs its token (?token=...)\n");
            warn("refused a request without the right token");
            return;
        }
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
        if (!allowed(con) || !same_origin(con)) {
            con->set_status(websocketpp::http::status_code::forbidden);
            warn(allowed(con) ? "refused a WebSocket from another origin"
                              : "refused a WebSocket without the right token");
            return false;
        }
        return true;
    }

    void on_open(Handle h) {
        browsers.insert(h);
        browser_count = browsers.size();
        // What the console would have shown so far, so that a reload finds it again.
        nlohmann::json hello;
        hello["console"] = console;
        asio::error_code ec;
        server.send(h, hello.dump(), websocketpp::frame::opcode::text, ec);
    }

    void on_close(Handle h) {
        browsers.erase(h);
        browser_count = browsers.size();
    }

    void on_message(Handle, WsServer::message_ptr message) {
        std::string why;
        const std::optional<Control> c = parse_control(message->get_payload(), why);
        if (!c) {
            warn("ignored a control message: " + why);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (controls.size() >= kMostControls) {
                controls.pop_front();
                warn("controls come faster than the run takes them: the oldest is dropped");
            }
            controls.push_back(*c);
        }
        arrived.notify_all();
    }

    void send_all(const std::string &frame, const std::string &link_text) {
        console += link_text;
        if (console.size() > kConsoleKept)
            console.erase(0, console.size() - kConsoleKept);
        for (const Handle &h : browsers) {
            asio::error_code ec;
            WsServer::connection_ptr con = server.get_con_from_hdl(h, ec);
            if (ec || con->get_buffered_amount() > kMostBuffered)
                continue;
            con->send(frame, websocketpp::frame::opcode::text);
        }
    }
};

LiveServer::LiveServer(const Endpoint &where, std::string token, std::string page, FILE *log)
    : impl_(std::make_unique<Impl>()), address_(where.address), token_(token) {
    Impl &m = *impl_;
    m.page = std::move(page);
    m.token = std::move(token);
    m.log = log;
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
    m.server.set_http_handler([&m](Handle h) { m.on_http(h); });
    m.server.set_validate_handler([&m](Handle h) { return m.on_validate(h); });
    m.server.set_open_handler([&m](Handle h) { m.on_open(h); });
    m.server.set_close_handler([&m](Handle h) { m.on_close(h); });
    m.server.set_fail_handler([&m](Handle h) { m.on_close(h); });
    m.server.set_message_handler(
        [&m](Handle h, WsServer::message_ptr message) { m.on_message(h, message); });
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
    m.thread = std::thread([&m] {
        // A browser's misbehaviour costs its connection only.
        for (;;) {
            try {
                m.server.run();
                return;
            } catch (const std::exception &e) {
                m.warn(std::string("a connection failed: ") + e.what());
            }
        }
    });
}

LiveServer::~LiveServer() {
    Impl &m = *impl_;
    asio::post(m.server.get_io_service(), [&m] {
        asio::error_code ec;
        m.server.stop_listening(ec);
        for (const Handle &h : m.browsers)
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
    if (m.browser_count == 0 && link_text.empty())
        return;
    asio::post(m.server.get_io_service(),
               [&m, frame = std::move(frame), link_text = std::move(link_text)] {
                   m.send_all(frame, link_text);
               });
}

void LiveServer::warn(const std::string &what) {
    impl_->warn(what);
}

std::vector<Control> LiveServer::take_controls() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<Control> taken(impl_->controls.begin(), impl_->controls.end());
    impl_->controls.clear();
    return taken;
}

void LiveServer::wait_for_control(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->arrived.wait_for(lock, most, [this] { return !impl_->controls.empty(); });
}

size_t LiveServer::browsers() const {
    return impl_->browser_count;
}

}  // namespace boatsim::live
