#include "serve.h"

#include <unistd.h>

#include <cmath>
#include <vector>

#include "live_view.h"
#include "page.h"

namespace boatsim::live {

namespace {
// The token goes in URLs as it is: letters, digits and - . _ ~ only, which need no escaping.
bool url_safe(const std::string &token) {
    if (token.empty() || token.size() > 256)
        return false;
    for (const char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok)
            return false;
    }
    return true;
}
}  // namespace

ServeSettings check_serve(const std::string &where, const std::string &token, bool token_given,
                          const std::string &speed, const std::vector<std::string> &hosts) {
    ServeSettings s;
    try {
        s.endpoint = parse_endpoint(where);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(std::string("--serve: ") + e.what());
    }
    if (token_given && !url_safe(token)) {
        throw std::invalid_argument(
            "--serve-token: expected 1 to 256 letters, digits, '-', '.', '_' or '~'");
    }
    s.token = token_given ? token : "";
    if (s.token.empty() && !is_loopback(s.endpoint.address)) {
        throw std::invalid_argument("--serve: " + s.endpoint.address +
                                    " is reachable from other machines: give --serve-token T, "
                                    "which the page's URL must then carry");
    }
    for (const std::string &name : hosts)
        s.hosts.push_back(check_host_name(name));
    if (speed == "max") {
        s.speed = 0;
    } else {
        size_t used = 0;
        double v = 0;
        try {
            v = std::stod(speed, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        if (used == 0 || used != speed.size() || !(v > 0 && v <= 1e6))
            throw std::invalid_argument(
                "--speed: expected a number above 0 and at most 1e6, or "
                "max, got \"" +
                speed + "\"");
        s.speed = v;
    }
    return s;
}

Serve::Serve(const ServeSettings &serve, Settings &settings) {
    server_ =
        std::make_unique<LiveServer>(serve.endpoint, serve.token, page(), stderr, serve.hosts);
    const bool v6 = serve.endpoint.address.find(':') != std::string::npos;
    where_ = (v6 ? "[" + serve.endpoint.address + "]" : serve.endpoint.address) + ":" +
             std::to_string(server_->port());
    LiveServer &server = *server_;
    const double speed = serve.speed;
    std::shared_ptr<bool> reset = reset_;
    settings.attach = [&server, speed, reset](board::Board &board, FirmwareRunner &firmware) {
        return std::shared_ptr<void>(new LiveView(board, firmware, server, speed),
                                     [reset](void *p) {
                                         auto *view = static_cast<LiveView *>(p);
                                         *reset = view->reset_requested();
                                         delete view;
                                     });
    };
}

void Serve::restart(int argc, char **argv) {
    server_.reset();  // the port is free again for the next process
    std::vector<std::string> args(argv, argv + argc);
    for (size_t k = 0; k < args.size(); ++k) {
        if (args[k] == "--serve" && k + 1 < args.size())
            args[k + 1] = where_;
        else if (args[k].rfind("--serve=", 0) == 0)
            args[k] = "--serve=" + where_;
    }
    std::vector<char *> list;
    for (std::string &a : args)
        list.push_back(a.data());
    list.push_back(nullptr);
    std::fflush(nullptr);
    execv("/proc/self/exe", list.data());
}

}  // namespace boatsim::live
