/*
 * Runs a function in a forked child and gathers what it writes to a pipe. The constructor leaves
 * each side with one end, take() or read_all() collects the output, and wait() reaps the child. If
 * nobody waited, release() kills and reaps it on destruction or before a move assignment. A pid_
 * or fd_ of -1 means nothing is left to end or close, which lets kill(), wait() and release() be
 * repeated.
 */
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace boatsim {

namespace {
std::string failed(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

ChildProcess::ChildProcess(const std::function<int(int out)> &body, Options options)
    : group_(options.own_group) {
    int fds[2];
    if (pipe(fds) != 0)
        throw ChildError(failed("no pipe"));
    std::fflush(nullptr);  // or the child would write the parent's buffered output again
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        throw ChildError(failed("cannot fork"));
    }
    if (pid_ == 0) {
        if (group_)
            setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        close(fds[0]);
        if (options.close_in_child >= 0)
            close(options.close_in_child);
        int status = 1;
        try {
            status = body(fds[1]);
        } catch (...) {
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent; stdio output
        // that `body` leaves unflushed is dropped too.
        _exit(status);
    }
    if (group_)
        setpgid(pid_, pid_);  // as the child does: whichever comes first
    // While the parent held its own copy of the write end, read would never report the end of the
    // output.
    close(fds[1]);
    fd_ = fds[0];
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      group_(other.group_),
      output_(std::move(other.output_)) {}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        fd_ = std::exchange(other.fd_, -1);
        group_ = other.group_;
        output_ = std::move(other.output_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    if (pid_ > 0) {
        kill();
        wait();
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool ChildProcess::take() {
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool ChildProcess::read_all(std::optional<Clock::time_point> deadline) {
    for (;;) {
        int wait_ms = 1000;
        if (deadline) {
            // Rounded up, so that 0.3 ms left polls for 1 ms and does not spin on a timeout of 0.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            wait_ms = static_cast<int>(std::min<int64_t>(left.count(), wait_ms));
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        // A poll error other than an interruption ends the reading as a closed pipe does.
        if (ready < 0 && errno != EINTR)
            return true;
        if (ready > 0 && !take())
            return true;
    }
}

void ChildProcess::kill() {
    if (pid_ <= 0)
        return;
    // A negative number addresses the whole group; the call after it reaches the child even if the
    // group could not be signalled.
    if (group_)
        ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
    // Closed before waiting: a child blocked on a full pipe then gets SIGPIPE or an error, where
    // otherwise both sides would wait for each other.
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    int status = 0;
    if (pid_ > 0) {
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Once reaped, the number may pass to another process, so kill() must no longer use it.
    pid_ = -1;
    return status;
}

bool write_all(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string signal_name(int sig) {
    const char *name = sigabbrev_np(sig);
    return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

}  // namespace boatsim
