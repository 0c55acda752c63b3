// The live view's front on any bytes from a client: websocketpp's own HTTP parser, handshake and
// frame reader (over its stream transport, the same library code the server runs over asio) with
// the server's own judgement of each request and each message. The first byte sets the size of
// the reads the bytes come in, so that a request or a frame split anywhere is tried.
//
// What must hold: nothing is upgraded that the server would refuse (another host or origin, no
// token, a draft older than RFC 6455); no message larger than the bound reaches the handler; the
// controls taken are well formed and the queue keeps its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <websocketpp/config/core.hpp>
#include <websocketpp/server.hpp>

#include "control.h"
#include "live_server.h"

namespace {
using Server = websocketpp::server<websocketpp::config::core>;
using Handle = websocketpp::connection_hdl;

const std::string kAddress = "127.0.0.1";
const std::vector<std::string> kHosts = {"boat.lan"};
const std::string kToken = "s3cret";

struct Front {
    Server server;
    boatsim::live::ControlQueue controls;

    boatsim::live::Refusal judge(Server::connection_ptr con, bool websocket) {
        const std::string host = con->get_request_header("Host");
        const std::string origin = con->get_request_header("Origin");
        const std::string version = con->get_request_header("Sec-WebSocket-Version");
        return boatsim::live::refusal_of({host, origin, con->get_resource(), websocket, version},
                                         kAddress, kHosts, kToken);
    }

    Front() {
        server.clear_access_channels(websocketpp::log::alevel::all);
        server.clear_error_channels(websocketpp::log::elevel::all);
        // As the live server has them.
        server.set_max_message_size(16 * boatsim::live::kMaxControlBytes);
        server.set_max_http_body_size(16 * boatsim::live::kMaxControlBytes);
        server.set_http_handler([this](Handle h) {
            Server::connection_ptr con = server.get_con_from_hdl(h);
            const boatsim::live::Refusal r = judge(con, false);
            con->set_status(r.status ? static_cast<websocketpp::http::status_code::value>(r.status)
                                     : websocketpp::http::status_code::ok);
            con->set_body(r.status ? r.body : "<p>page</p>");
        });
        server.set_validate_handler([this](Handle h) {
            Server::connection_ptr con = server.get_con_from_hdl(h);
            const boatsim::live::Refusal r = judge(con, true);
            if (r.status != 0)
                con->set_status(static_cast<websocketpp::http::status_code::value>(r.status));
            return r.status == 0;
        });
        server.set_open_handler([this](Handle h) {
            Server::connection_ptr con = server.get_con_from_hdl(h);
            if (judge(con, true).status != 0 ||
                con->get_request_header("Sec-WebSocket-Version") != "13")
                std::abort();  // upgraded what the server refuses
        });
        server.set_ping_handler([](Handle, std::string payload) {
            if (payload.size() > 125)
                std::abort();  // no control frame is longer
            return false;
        });
        server.set_message_handler([this](Handle, Server::message_ptr m) {
            if (m->get_payload().size() > 16 * boatsim::live::kMaxControlBytes)
                std::abort();
            std::string why;
            const auto c = boatsim::live::parse_control(m->get_payload(), why);
            if (!c && why.empty())
                std::abort();
            if (c && !controls.push(*c) && controls.size() < controls.kMostQueued)
                std::abort();  // dropped with room left
            if (controls.size() > controls.kMostQueued)
                std::abort();
            if (controls.size() == controls.kMostQueued)
                controls.take();
        });
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Front front;
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    std::ostringstream answers;
    Server::connection_ptr con = front.server.get_connection();
    con->register_ostream(&answers);
    con->start();
    const char *bytes = reinterpret_cast<const char *>(data) + 1;
    for (size_t at = 0; at + 1 < size; at += piece) {
        const size_t n = std::min(piece, size - 1 - at);
        if (con->read_all(bytes + at, n) != n)
            break;  // the connection has ended: it reads no more
    }
    con->eof();
    // Whatever was asked, an answer begins with a status line, or there is none yet.
    const std::string out = answers.str();
    if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    return 0;
}
