// A child process made by fork, with a pipe from it back to us: a run in a process of its own (the
// host build's firmware starts from reset once per process), killed if it outlives its time.
// Every call that a signal may interrupt is retried.
#ifndef BOATSIM_CHILD_PROCESS_H
#define BOATSIM_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace boatsim {

// No pipe, or no fork: what the system said.
class ChildError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        // A process group of its own, so that killing it ends the processes it made too.
        bool own_group = false;
        // A descriptor of ours the child must not hold open (-1: none).
        int close_in_child = -1;
    };

    // Forks; the child runs `body` with the pipe's write end and exits with what it returns (1 on
    // an exception). SIGINT and SIGTERM are the default ones in the child. Throws ChildError.
    ChildProcess(const std::function<int(int out)> &body, Options options);
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();  // a child still there is killed and waited for

    int fd() const { return fd_; }  // the pipe's read end, for poll
    const std::string &output() const { return output_; }

    // One read of what the pipe holds; false once the child's end is closed (or broken).
    bool take();
    // Reads until the child's end closes; false if `deadline` came first.
    bool read_all(std::optional<Clock::time_point> deadline = std::nullopt);
    void kill();
    // Waits for the child's end: its wait status.
    int wait();

  private:
    void release();
    pid_t pid_ = -1;
    int fd_ = -1;
    bool group_ = false;
    std::string output_;
};

// All of `text` into `fd`; false if it could not be written.
bool write_all(int fd, const std::string &text);

// "SIGKILL", or "signal N" for one without a name.
std::string signal_name(int sig);

}  // namespace boatsim

#endif
