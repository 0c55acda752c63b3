// The image's own figures over a run: instructions and core cycles per loop pass outside the flag
// polling, the pass period against the serial line's time, the USART1 interrupt's path to the
// motor duty (in instructions, and in cycles from its request's pending), the stack's deepest
// use, the image's size and the simulation's speed.
#ifndef BOATSIM_FIRMWARE_STATS_H
#define BOATSIM_FIRMWARE_STATS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iss/cortex_m3.h"
#include "simulation.h"
#include "vchip/time.h"

namespace boatsim {

struct Spread {
    uint64_t min = 0, median = 0, max = 0;
    size_t count = 0;
};

struct FirmwareFigures {
    std::string scenario;
    bool tracing = false;  // an output that samples the run was on during it
    // The symbols the image lacks, and which groups of figures could be taken without them.
    std::vector<std::string> missing;
    bool has_passes = false, has_usart = false, has_stack = false, has_layout = false;

    // Loop passes, from one entry of angleVent to the next; the first ones are left out.
    size_t passes_left_out = 0;
    Spread pass_instructions;  // foreground only, the polling of the USART and SPI flags left out
    Spread pass_polling;       // what was left out
    Spread pass_cycles;        // the same passes in core cycles, polling left out
    Spread pass_polling_cycles;
    double hclk_mhz = 0;      // the core's clock at the end, for the microseconds
    unsigned line_chars = 0;  // characters per pass in most passes; the period is of those
    size_t period_passes = 0;
    double period_ms = 0, period_min_ms = 0, period_max_ms = 0;  // median, extremes
    double line_bound_ms = 0;  // line_chars x 10 bits at 9600 baud

    // The USART1 interrupt.
    uint64_t usart_interrupts = 0;
    Spread interrupt_to_duty;       // from its first instruction to the TIM3 update after CCR3
    Spread request_to_duty_cycles;  // from when its request became pending in the NVIC
    uint64_t longest_handler_instructions = 0;
    double longest_handler_us = 0;
    int longest_handler_line = -1;

    // The stack.
    uint32_t stack_high_water = 0;
    uint64_t interrupts_in_snprintf = 0;   // interrupts taken inside the deepest foreground call
    uint32_t deepest_interrupt_stack = 0;  // bytes in use at a USART1 entry, its frame included

    // The image, as the linker laid it out.
    uint32_t text_bytes = 0, data_bytes = 0, bss_bytes = 0, stack_bytes = 0;

    double simulated_s = 0, wall_s = 0;
    double real_time_factor() const { return wall_s > 0 ? simulated_s / wall_s : 0.0; }
};

// Foreground instructions per loop pass. A read of a polled flag register that comes right after
// another read of it, with no other access between, means that the earlier read found the flag
// not yet set and the loop went round again: the instructions between the two are polling. The
// read that lets the loop go on counts as work, as it would if the flag were set at once.
class PassMeter {
  public:
    struct Pass {
        uint64_t instructions = 0;  // polling left out
        uint64_t polling = 0;
        uint64_t cycles = 0;  // polling left out
        uint64_t polling_cycles = 0;
        vchip::Time period = 0;
        unsigned chars = 0;  // written to USART1's data register
    };

    // Foreground instruction and cycle counts, handlers left out.
    void pass_begins(uint64_t instructions, uint64_t cycles, vchip::Time time);
    void access(uint32_t address, bool write, uint64_t instructions, uint64_t cycles);
    const std::vector<Pass> &passes() const { return passes_; }

  private:
    bool started_ = false;
    uint64_t start_ = 0, start_cycles_ = 0;
    vchip::Time start_time_ = 0;
    uint64_t polling_ = 0, polling_cycles_ = 0;
    unsigned chars_ = 0;
    bool last_was_poll_ = false;
    uint32_t last_address_ = 0;
    uint64_t last_at_ = 0, last_cycles_ = 0;
    std::vector<Pass> passes_;
};

class FirmwareStats {
  public:
    // Installs the hooks on the image's core. The figures whose symbols the image lacks are left
    // out, and the symbols listed in the figures.
    void attach(iss::CortexM3 &core);
    // Takes the figures at the end of the run.
    void finish(iss::CortexM3 &core, double wall_s);
    // What the run was, for the report.
    void label(const std::string &scenario, bool tracing) {
        figures_.scenario = scenario;
        figures_.tracing = tracing;
    }
    const FirmwareFigures &figures() const { return figures_; }

  private:
    std::optional<uint32_t> need(const iss::Image &image, const char *name, bool is_function);
    void on_access(iss::CortexM3 &core, const iss::BusAccess &access, uint64_t instructions);
    void on_usart_entry(iss::CortexM3 &core, uint64_t instructions);

    PassMeter meter_;
    uint64_t last_pass_ = UINT64_MAX;
    uint32_t stack_top_ = 0;
    uint32_t sendinfo_begin_ = 0, sendinfo_end_ = 0;
    bool in_snprintf_ = false;  // from its entry to the foreground's next bus access
    uint64_t usart_entry_ = 0, usart_request_cycles_ = 0;
    bool in_usart_ = false, compare_written_ = false;
    std::vector<uint64_t> to_duty_, to_duty_cycles_;
    FirmwareFigures figures_;
};

// Collects the figures of the run `settings` describes (it must run an image): hooks on in
// `prepare`, figures taken in `finish`, printed on `report` when it is not null.
std::shared_ptr<FirmwareStats> collect_stats(Settings &settings, FILE *report);
void print_figures(const FirmwareFigures &figures, FILE *out);

}  // namespace boatsim

#endif
