#include "bench_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

int bench(boatsim::Settings settings, int runs) {
    settings.echo_stdout = false;
    settings.messages = nullptr;
    settings.progress = false;
    std::vector<double> factors;
    std::string firmware;
    for (int k = 0; k < runs; ++k) {
        std::fflush(nullptr);  // or the child would print the parent's buffered lines again
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("bench: no pipe");
        const pid_t child = fork();
        if (child < 0)
            throw std::runtime_error("bench: cannot fork");
        if (child == 0) {
            close(fds[0]);
            int status = 0;
            try {
                boatsim::Outputs none(settings);
                const boatsim::Summary s = boatsim::simulate(settings, none);
                const double result[2] = {s.simulated_s, s.wall_s};
                status = write(fds[1], result, sizeof result) == sizeof result ? 0 : 1;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "boatsim: %s\n", e.what());
                status = 1;
            }
            _exit(status);
        }
        close(fds[1]);
        double result[2] = {0, 0};
        const bool got = read(fds[0], result, sizeof result) == sizeof result;
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("bench: run " + std::to_string(k + 1) + " failed");
        }
        factors.push_back(result[0] / result[1]);
        std::fprintf(stderr, "run %d: %.3f s simulated in %.4f s wall time, %.0fx real time\n",
                     k + 1, result[0], result[1], factors.back());
    }
    std::sort(factors.begin(), factors.end());
    std::fprintf(stderr,
                 "real-time factor (%s, tracing off): median %.0fx, best %.0fx over %d runs\n",
                 settings.scenario_name.c_str(), factors[factors.size() / 2], factors.back(), runs);
    return 0;
}

}  // namespace cli
