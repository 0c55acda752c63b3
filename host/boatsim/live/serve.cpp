/*
 * Turns the serve options into settings, runs the page's server beside a simulation, and starts
 * the program afresh for a reset. check_serve throws on a bad option; the Serve constructor then
 * opens the server and leaves a hook in the run's settings that makes a live view for a board.
 * When that view is released, it passes its reset wish to a flag shared with Serve. keep_outputs
 * moves written files aside, which has to happen before restart, since restart replaces the
 * process.
 */
#include "serve.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "child_process.h"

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
    // A token given but empty is refused here too, so an empty token in the settings can only mean
    // that none was asked for.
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
        // The whole text must be the number: of "2x" stod reads one character out of two, so it is
        // refused. The negated range also refuses NaN, which fails every comparison, and a typed
        // 0, which in the settings stands for max.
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
    // Brackets keep an IPv6 address's colons apart from the port's: ::1 and 8080 give [::1]:8080.
    where_ = (v6 ? "[" + serve.endpoint.address + "]" : serve.endpoint.address) + ":" +
             std::to_string(server_->port());
    LiveServer &server = *server_;
    const double speed = serve.speed;
    std::shared_ptr<bool> reset = reset_;
    settings.attach = [&server, speed, reset](board::Board &board, FirmwareRunner &firmware) {
        // The deleter reads the view's flag before deleting the view, so reset_requested() can
        // turn true only once the run has let go of it. The server is held by plain reference and
        // has to outlive the view.
        return std::shared_ptr<void>(new LiveView(board, firmware, server, speed),
                                     [reset](void *p) {
                                         auto *view = static_cast<LiveView *>(p);
                                         *reset = view->reset_requested();
                                         delete view;
                                     });
    };
}

namespace {
// No file may be replaced: another run's, or the user's own.
bool rename_new(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two errors are how a missing support for the flag shows. Any other goes back to the
    // caller in errno; link() below reports a taken name as EEXIST as well.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system that cannot: a second name, then the first one dropped.
    return link(from.c_str(), to.c_str()) == 0 && unlink(from.c_str()) == 0;
}

constexpr unsigned kMostNumbered = 100000;
}  // namespace

std::string numbered(const std::string &path, unsigned n) {
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += "." + std::to_string(n);
    name += p.extension();
    return (p.parent_path() / name).string();
}

std::string keep_outputs(const std::vector<std::string> &paths) {
    std::string kept;
    for (const std::string &path : paths) {
        struct stat st {};
        if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        unsigned n = 1;
        for (; n <= kMostNumbered; ++n) {
            const std::string to = numbered(path, n);
            if (rename_new(path, to)) {
                kept += (kept.empty() ? "" : ", ") + path + " as " + to;
                break;
            }
            // Only a taken name leads to the next number. Each path counts from 1 by itself, so
            // files of one run can get different numbers, and those renamed before a throw stay
            // renamed.
            if (errno != EEXIST)
                throw std::runtime_error("cannot keep " + path + " as " + to +
                                         " for the reset: " + std::strerror(errno));
        }
        if (n > kMostNumbered)
            throw std::runtime_error("cannot keep " + path +
                                     " for the reset: " + numbered(path, 1) + " to " +
                                     numbered(path, kMostNumbered) + " are all taken");
    }
    return kept;
}

void Serve::restart(int argc, char **argv, const std::string *scenario) {
    server_.reset();  // the port is free again for the next process
    std::vector<std::string> args(argv, argv + argc);
    for (size_t k = 0; k < args.size(); ++k) {
        if (args[k] == "--serve" && k + 1 < args.size())
            args[k + 1] = where_;
        else if (args[k].rfind("--serve=", 0) == 0)
            args[k] = "--serve=" + where_;
        else if (scenario && args[k] == "--scenario" && k + 1 < args.size())
            args[k + 1] = "-";
        else if (scenario && args[k].rfind("--scenario=", 0) == 0)
            args[k] = "--scenario=-";
    }
    if (scenario) {
        const int fd = memfd_create("boatsim-scenario", 0);
        // Descriptor 0 shares its offset with fd, which the write leaves at the end: without the
        // rewind the next process would read nothing.
        if (fd < 0 || !write_all(fd, *scenario) || lseek(fd, 0, SEEK_SET) != 0 ||
            dup2(fd, STDIN_FILENO) < 0)
            return;
        close(fd);
    }
    std::vector<char *> list;
    for (std::string &a : args)
        list.push_back(a.data());
    list.push_back(nullptr);
    // exec discards whatever stdio still holds in its buffers.
    std::fflush(nullptr);
    // This link names the running binary itself, whatever argv[0] or PATH say.
    execv("/proc/self/exe", list.data());
}

}  // namespace boatsim::live
