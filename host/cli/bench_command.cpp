/*
 * Measures how fast the simulator runs against real time. Each run takes place in a child process
 * that sends back its simulated and wall seconds as raw bytes; the parent divides the two, prints
 * a line for the run and closes with the median and best factors. A failed child ends the whole
 * bench with an exception, so the summary covers complete runs only.
 */
#include "bench_command.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"

namespace cli {

int bench(boatsim::Settings settings, int runs, double load_s) {
    if (load_s >= 0) {
        std::fprintf(stderr, "scenario %s read in %.3f ms\n", settings.scenario_name.c_str(),
                     load_s * 1e3);
    }
    settings.echo_stdout = false;
    settings.messages = nullptr;
    settings.progress = false;
    std::vector<double> factors;
    // In the child: the run's simulated and wall seconds, as raw doubles.
    auto one_run = [&settings](int out) {
        try {
            boatsim::Outputs none(settings);
            const boatsim::Summary s = boatsim::simulate(settings, none);
            const double result[2] = {s.simulated_s, s.wall_s};
            return boatsim::write_all(
                       out, std::string(reinterpret_cast<const char *>(result), sizeof result))
                       ? 0
                       : 1;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "boatsim: %s\n", e.what());
            return 1;
        }
    };
    for (int k = 0; k < runs; ++k) {
        boatsim::ChildProcess child(one_run, {});
        child.read_all();
        const int status = child.wait();
        double result[2] = {0, 0};
        // A child may write too little, exit with an error or die by a signal; the bytes are taken
        // as two doubles only when none of these happened.
        if (child.output().size() != sizeof result || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            throw std::runtime_error("bench: run " + std::to_string(k + 1) + " failed");
        }
        std::memcpy(result, child.output().data(), sizeof result);
        factors.push_back(result[0] / result[1]);
        std::fprintf(stderr, "run %d: %.3f s simulated in %.4f s wall time, %.0fx real time\n",
                     k + 1, result[0], result[1], factors.back());
    }
    std::sort(factors.begin(), factors.end());
    // The factors are sorted upwards, so the best is the last. With an even count the median is
    // the upper of the middle two: for 4 runs, index 2, the third smallest.
    std::fprintf(stderr,
                 "real-time factor (%s, tracing off): median %.0fx, best %.0fx over %d runs\n",
                 settings.scenario_name.c_str(), factors[factors.size() / 2], factors.back(), runs);
    return 0;
}

}  // namespace cli
