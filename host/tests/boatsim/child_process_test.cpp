// The one child-process helper the campaign and the bench share: everything the child writes comes
// back, a child past its deadline is killed with what it made, and a signal arriving at the parent
// all the while loses nothing.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {
using boatsim::ChildProcess;
using namespace std::chrono_literals;

struct ExitCase {
    const char *name;
    int (*body)(int out);
    std::string output;
    int status;
};

int writes_a_lot(int out) {
    // Far more than a pipe holds, so that the child blocks until the parent reads.
    return boatsim::write_all(out, std::string(1 << 20, 'x')) ? 0 : 9;
}
int says_seven(int out) {
    boatsim::write_all(out, "seven");
    return 7;
}
int throws(int) {
    throw std::runtime_error("lost");
}

TEST(ChildProcess, GivesBackItsOutputAndItsExitStatus) {
    const ExitCase cases[] = {
        {"a megabyte", writes_a_lot, std::string(1 << 20, 'x'), 0},
        {"an exit status of its own", says_seven, "seven", 7},
        {"an exception", throws, "", 1},
    };
    for (const ExitCase &c : cases) {
        ChildProcess child(c.body, {});
        EXPECT_TRUE(child.read_all(ChildProcess::Clock::now() + 20s)) << c.name;
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
        EXPECT_EQ(child.output(), c.output) << c.name;
    }
}

TEST(ChildProcess, PastItsDeadlineIsKilledWithItsChildren) {
    // The child's own child holds the pipe open: only killing the whole group closes it.
    ChildProcess child(
        [](int out) {
            boatsim::write_all(out, "started");
            if (fork() == 0)
                pause();
            pause();
            return 0;
        },
        {true, -1});
    const auto start = ChildProcess::Clock::now();
    EXPECT_FALSE(child.read_all(start + 200ms));
    EXPECT_GE(ChildProcess::Clock::now() - start, 200ms);
    child.kill();
    EXPECT_TRUE(child.read_all(ChildProcess::Clock::now() + 10s)) << "the grandchild lives on";
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(child.output(), "started");
}

extern "C" void tick(int) {}

// A timer's signal every 100 microseconds, interrupting each blocking call, while it lives.
class SignalStorm {
  public:
    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = tick;  // no SA_RESTART: each call interrupted returns EINTR
        sigaction(SIGALRM, &action, &old_);
        const itimerval every{{0, 100}, {0, 100}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~SignalStorm() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

  private:
    struct sigaction old_ {};
};

TEST(ChildProcess, LosesNothingToSignalsArrivingAtTheParent) {
    const SignalStorm storm;
    for (bool with_deadline : {false, true}) {
        ChildProcess child(
            [](int out) {
                signal(SIGALRM, SIG_IGN);
                for (int k = 0; k < 50; ++k) {
                    usleep(2000);
                    boatsim::write_all(out, std::string(1000, static_cast<char>('a' + k % 26)));
                }
                return 3;
            },
            {});
        if (with_deadline)
            EXPECT_TRUE(child.read_all(ChildProcess::Clock::now() + 20s));
        else
            EXPECT_TRUE(child.read_all());
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);
        ASSERT_EQ(child.output().size(), 50000u);
        EXPECT_EQ(child.output()[49999], 'a' + 49 % 26);
    }
}

TEST(ChildProcess, ClosesInTheChildTheDescriptorItIsToldTo) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    ChildProcess child(
        [&held](int out) {
            const bool open = fcntl(held[1], F_GETFD) != -1;
            boatsim::write_all(out, open ? "open" : "closed");
            return 0;
        },
        {false, held[1]});
    child.read_all();
    child.wait();
    EXPECT_EQ(child.output(), "closed");
    close(held[0]);
    close(held[1]);
}

TEST(ChildProcess, ItsEndKillsAndReapsAChildStillRunning) {
    {
        const ChildProcess child([](int) { return pause(); }, {});
    }
    // Nothing of ours is left to reap: the helper waited for it.
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
