/*
 * Measures a firmware image while it runs on the simulated core and prints the figures against
 * fixed goals. collect_stats() hooks into the run's settings: before the run attach() places
 * observers on function entries and bus accesses, and afterwards finish() turns what they gathered
 * into figures. Foreground activity goes to PassMeter, which cuts it into loop passes, while the
 * USART1 handler is timed from its entry to the motor duty's update. Counts spent in handlers are
 * subtracted from the foreground's, so interrupts do not lengthen a pass's instruction or cycle
 * count. A symbol the image lacks drops only the figures that depend on it.
 */
#include "firmware_stats.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "image_firmware.h"

namespace boatsim {

namespace {
// Peripheral register addresses of the STM32F10x, compared with the addresses of the core's bus
// accesses.
constexpr uint32_t kUsart1Sr = 0x40013800;
constexpr uint32_t kUsart1Dr = 0x40013804;
constexpr uint32_t kSpi1Sr = 0x40013008;
constexpr uint32_t kTim3Egr = 0x40000414;
constexpr uint32_t kTim3Ccr3 = 0x4000043C;
constexpr uint32_t kUpdateGeneration = 0x1;
// The first pass starts with the link idle after the start-up, so its first character goes out
// at once and the pass is shorter than the line: not a pass of the steady loop.
constexpr size_t kPassesLeftOut = 1;
// Ten bits go out per character, so one takes about 1.04 ms at 9600 baud.
constexpr double kBitsPerChar = 10, kBaud = 9600;
// The goals are upper limits, except the real-time factor, which is a lower one.
constexpr unsigned kGoalPassInstructions = 1500;
constexpr double kGoalPeriodPercent = 0.5;
constexpr unsigned kGoalInterruptToDuty = 40;
constexpr uint32_t kGoalStackBytes = 512;
constexpr double kGoalRealTime = 20;

bool polled(uint32_t address) {
    return address == kUsart1Sr || address == kSpi1Sr;
}

// The image is C++: its functions carry mangled names, found here by their plain name.
std::optional<iss::Symbol> function(const iss::Image &image, const std::string &name) {
    // The plain name is tried first, which finds functions with C linkage, such as an interrupt
    // handler, without demangling.
    if (const auto plain = image.symbol(name))
        return plain;
    for (const auto &[mangled, sym] : image.symbols()) {
        int status = 0;
        char *readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        // The status is tested first because a failed demangling returns null, from which no
        // string may be built. The opening parenthesis makes the prefix a whole name: angleVent(
        // does not match a function called angleVentVar().
        const bool match = status == 0 && std::string(readable).rfind(name + "(", 0) == 0;
        // The demangler allocates its result with malloc; freeing the null of a failure does
        // nothing.
        std::free(readable);
        if (match)
            return sym;
    }
    return std::nullopt;
}

// Taken by value, since it is sorted here. For an even count the median is the upper of the two
// middle values: 1, 2, 3, 4 gives 3. With no values the count is 0, which the verdicts test before
// they trust the maximum.
Spread spread(std::vector<uint64_t> values) {
    Spread s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.median = values[values.size() / 2];
    s.max = values.back();
    return s;
}

double to_ms(vchip::Time t) {
    return vchip::to_seconds(t) * 1e3;
}

const char *verdict(bool met) {
    return met ? "met" : "MISSED";
}

// "min / median / max cycles (min / median / max us at HCLK)".
std::string cycles_and_us(const Spread &s, double mhz) {
    // Cycles divided by MHz are microseconds: 720 cycles at 72 MHz take 10 us. An unknown clock of
    // 0 gives 0 and no division.
    const auto us = [mhz](uint64_t c) { return mhz > 0 ? static_cast<double>(c) / mhz : 0.0; };
    char text[160];
    std::snprintf(text, sizeof text,
                  "%llu / %llu / %llu cycles (%.2f / %.2f / %.2f us at %.0f MHz)",
                  static_cast<unsigned long long>(s.min), static_cast<unsigned long long>(s.median),
                  static_cast<unsigned long long>(s.max), us(s.min), us(s.median), us(s.max), mhz);
    return text;
}
}  // namespace

// Each call closes the pass before it and opens the next, so the first call records nothing and a
// pass still running at the end is not counted. Starting at instruction 1000 with 300 spent
// polling, a next start at 2500 records 1200 instructions and 300 of polling. The period is plain
// simulated time, with polling and interrupts included.
void PassMeter::pass_begins(uint64_t instructions, uint64_t cycles, vchip::Time time) {
    if (started_) {
        passes_.push_back({instructions - start_ - polling_, polling_,
                           cycles - start_cycles_ - polling_cycles_, polling_cycles_,
                           time - start_time_, chars_});
    }
    started_ = true;
    start_ = instructions;
    start_cycles_ = cycles;
    start_time_ = time;
    polling_ = polling_cycles_ = 0;
    chars_ = 0;
}

void PassMeter::access(uint32_t address, bool write, uint64_t instructions, uint64_t cycles) {
    // Only the stretch between two successive reads of the same status register counts as polling.
    // Reads at instructions 100, 104 and 108 add 8; the way to the first read and from the last
    // one stays in the pass. Any other access in between breaks the chain.
    const bool poll = !write && polled(address);
    if (poll && last_was_poll_ && address == last_address_) {
        polling_ += instructions - last_at_;
        polling_cycles_ += cycles - last_cycles_;
    }
    last_was_poll_ = poll;
    last_address_ = address;
    last_at_ = instructions;
    last_cycles_ = cycles;
    // One write to the data register is one character sent, so this gives the length of the pass's
    // line.
    if (write && address == kUsart1Dr)
        ++chars_;
}

// A symbol the figures need; a missing one is noted, and the figures that need it are left out.
// A function is watched from its entry, which must be in flash.
std::optional<uint32_t> FirmwareStats::need(const iss::Image &image, const char *name,
                                            bool is_function) {
    const auto s = is_function ? function(image, name) : image.symbol(name);
    // The subtraction is unsigned: an address below flash wraps to a huge value, so one comparison
    // checks both ends.
    const bool in_flash = s && s->address - iss::CortexM3::kFlashBase < iss::CortexM3::kFlashSize;
    if (!s || (is_function && !in_flash)) {
        figures_.missing.push_back(name);
        return std::nullopt;
    }
    return s->address;
}

void FirmwareStats::attach(iss::CortexM3 &core) {
    const iss::Image &image = core.image();
    // Cleared here only, as finish() adds the layout symbols it misses to the same list.
    figures_.missing.clear();
    const auto top = need(image, "_estack", false);
    stack_top_ = top.value_or(0);
    figures_.has_stack = top.has_value();
    if (const auto sendinfo = function(image, "sendinfoADC")) {
        // The end is exclusive; on_usart_entry() uses this range to tell sendinfoADC's own code
        // from the calls it makes.
        sendinfo_begin_ = sendinfo->address;
        sendinfo_end_ = sendinfo->address + sendinfo->size;
    } else {
        figures_.missing.push_back("sendinfoADC");
    }

    // The loop calls angleVent once per pass, first thing.
    if (const auto angle_vent = need(image, "angleVent", true)) {
        figures_.has_passes = true;
        // This observer and the ones below hold this object and the core by address, so both must
        // stay in place while the core runs.
        core.observe_entry(*angle_vent, [this, &core](uint64_t instructions, vchip::Time time) {
            const iss::Statistics stats = core.statistics();
            // The handlers' share is taken off, which leaves a count that moves only with the loop
            // itself and can also identify an entry already seen.
            const uint64_t foreground = instructions - stats.handler_instructions;
            if (foreground == last_pass_)
                return;  // the same entry seen again after a stop there
            last_pass_ = foreground;
            meter_.pass_begins(foreground, core.cycles() - stats.handler_cycles, time);
        });
    }
    if (const auto snprintf_at = need(image, "snprintf", true)) {
        core.observe_entry(*snprintf_at, [this, &core](uint64_t, vchip::Time) {
            // A negative line means that no handler is active, so only snprintf calls made by the
            // foreground set the flag.
            if (core.active_line() < 0)
                in_snprintf_ = true;
        });
    }
    if (const auto handler = need(image, "USART1_IRQHandler", true)) {
        figures_.has_usart = true;
        core.observe_entry(*handler, [this, &core](uint64_t instructions, vchip::Time) {
            on_usart_entry(core, instructions);
        });
    }
    core.observe_accesses([this, &core](const iss::BusAccess &access, uint64_t instructions) {
        on_access(core, access, instructions);
    });
}

void FirmwareStats::on_usart_entry(iss::CortexM3 &core, uint64_t instructions) {
    // An unchanged instruction count means the same entry is being reported again, which must not
    // count as a second interrupt.
    if (in_usart_ && instructions == usart_entry_)
        return;
    ++figures_.usart_interrupts;
    in_usart_ = true;
    usart_entry_ = instructions;
    // The cycle figure starts at the interrupt's request and so includes the wait and the stacking
    // before the handler; the instruction figure starts at its entry.
    usart_request_cycles_ = core.request_cycles();
    compare_written_ = false;
    const uint32_t sp = core.reg(iss::Reg::Sp);
    // The stack grows down from stack_top_, so the depth is the difference. A pointer above the
    // top would wrap the unsigned subtraction into a huge depth and is skipped.
    if (figures_.has_stack && sp <= stack_top_) {
        figures_.deepest_interrupt_stack =
            std::max(figures_.deepest_interrupt_stack, stack_top_ - sp);
    }
    // Inside snprintf's calls, not in sendinfoADC around them: the stacked return address says.
    const uint32_t preempted = core.read_word(sp + 24);
    // The exception frame holds r0 to r3, r12, lr, pc and xpsr, so the interrupted address is its
    // seventh word, at 6 x 4 = 24. The flag alone is not enough: it stays set after snprintf
    // returns, until the next foreground access.
    if (in_snprintf_ && (preempted < sendinfo_begin_ || preempted >= sendinfo_end_))
        ++figures_.interrupts_in_snprintf;
}

void FirmwareStats::on_access(iss::CortexM3 &core, const iss::BusAccess &access,
                              uint64_t instructions) {
    // Handler accesses stop here and never reach the meter, so they neither break a chain of polls
    // nor count as characters of the line.
    if (core.active_line() >= 0) {
        if (!in_usart_ || !access.write)
            return;
        // The duty is applied by the update event that follows the compare write.
        if (access.address == kTim3Ccr3) {
            compare_written_ = true;
        } else if (access.address == kTim3Egr && (access.value & kUpdateGeneration) &&
                   compare_written_) {
            // An update event without a compare write before it in the same handler is not a
            // sample. Clearing in_usart_ afterwards limits each interrupt to one sample, and one
            // that sets no duty gives none.
            to_duty_.push_back(instructions - usart_entry_);
            to_duty_cycles_.push_back(access.cycles - usart_request_cycles_);
            compare_written_ = false;
            in_usart_ = false;
        }
        return;
    }
    // A foreground access shows that the handler has returned, so later writes can no longer be
    // credited to it.
    in_usart_ = false;
    in_snprintf_ = false;  // snprintf touches no peripheral: it has returned
    const iss::Statistics stats = core.statistics();
    // Uses the same handler-free scale as pass_begins(), since the meter subtracts one from the
    // other.
    meter_.access(access.address, access.write, instructions - stats.handler_instructions,
                  access.cycles - stats.handler_cycles);
}

void FirmwareStats::finish(iss::CortexM3 &core, double wall_s) {
    FirmwareFigures &f = figures_;
    const std::vector<PassMeter::Pass> &all = meter_.passes();
    // With fewer passes than are to be left out, all of them go and the spreads below stay empty.
    f.passes_left_out = std::min(all.size(), kPassesLeftOut);
    const std::vector<PassMeter::Pass> passes(all.begin() + f.passes_left_out, all.end());

    std::vector<uint64_t> instructions, polling, cycles, polling_cycles;
    std::map<unsigned, size_t> lengths;
    for (const PassMeter::Pass &p : passes) {
        instructions.push_back(p.instructions);
        polling.push_back(p.polling);
        cycles.push_back(p.cycles);
        polling_cycles.push_back(p.polling_cycles);
        // Counts how many passes sent a line of each length.
        ++lengths[p.chars];
    }
    f.pass_instructions = spread(instructions);
    f.pass_polling = spread(polling);
    f.pass_cycles = spread(cycles);
    f.pass_polling_cycles = spread(polling_cycles);
    f.hclk_mhz = core.clock_hz() / 1e6;
    if (!lengths.empty()) {
        // The commonest length wins: 3 lines of 47 characters, 40 of 48 and 2 of 49 give 48. On a
        // tie the shorter is taken, as the map is in rising order and max_element keeps the first.
        f.line_chars = std::max_element(lengths.begin(), lengths.end(), [](auto &a, auto &b) {
                           return a.second < b.second;
                       })->first;
    }
    std::vector<uint64_t> periods;
    for (const PassMeter::Pass &p : passes) {
        // A line one character longer takes longer to send, so only passes of the commonest length
        // are compared with that length's bound.
        if (p.chars == f.line_chars)
            periods.push_back(p.period);
    }
    const Spread period = spread(periods);
    f.period_passes = period.count;
    f.period_ms = to_ms(period.median);
    f.period_min_ms = to_ms(period.min);
    f.period_max_ms = to_ms(period.max);
    // The time the serial line itself needs: 48 characters x 10 bits / 9600 baud is 50 ms.
    f.line_bound_ms = f.line_chars * kBitsPerChar / kBaud * 1e3;

    f.interrupt_to_duty = spread(to_duty_);
    f.request_to_duty_cycles = spread(to_duty_cycles_);
    const iss::Statistics stats = core.statistics();
    f.longest_handler_instructions = stats.longest_handler_instructions;
    f.longest_handler_us = vchip::to_seconds(stats.longest_handler_time) * 1e6;
    f.longest_handler_line = stats.longest_handler_line;
    f.stack_high_water = core.stack_high_water();

    // The layout, from the linker script's symbols.
    const iss::Image &image = core.image();
    const auto sidata = need(image, "_sidata", false), sdata = need(image, "_sdata", false),
               edata = need(image, "_edata", false), sbss = need(image, "_sbss", false),
               ebss = need(image, "_ebss", false), sstack = need(image, "_sstack", false);
    // The stack's top was looked up in attach(), so has_stack stands in for that symbol here.
    f.has_layout = sidata && sdata && edata && sbss && ebss && sstack && f.has_stack;
    if (f.has_layout) {
        // _sidata is where the initial values of .data are stored in flash, right behind the code,
        // so its offset is the size of all that precedes them. With flash at 0x08000000,
        // 0x08002400 gives 9216 bytes.
        f.text_bytes = *sidata - iss::CortexM3::kFlashBase;
        f.data_bytes = *edata - *sdata;
        f.bss_bytes = *ebss - *sbss;
        f.stack_bytes = stack_top_ - *sstack;
    }

    f.simulated_s = vchip::to_seconds(core.now());
    f.wall_s = wall_s;
}

std::shared_ptr<FirmwareStats> collect_stats(Settings &settings, FILE *report) {
    // Shared, because the hooks below run after this function has returned; they and the caller
    // hold the same object.
    auto stats = std::make_shared<FirmwareStats>();
    const bool tracing = !settings.trace_path.empty() || !settings.vcd_path.empty() ||
                         !settings.plot_path.empty() || settings.pty;
    const std::string scenario = settings.scenario_name;
    // Whatever else was to happen before and after the run (a debugger) still does.
    auto prepare = settings.prepare;
    settings.prepare = [prepare, stats](FirmwareRunner &runner) {
        // The earlier hook runs first here, while in finish the figures are completed and printed
        // before it is called.
        if (prepare)
            prepare(runner);
        // The cast gives null for a runner that is not an image, such as the host build, which has
        // no simulated core to observe.
        auto *image = dynamic_cast<ImageFirmware *>(&runner);
        if (image == nullptr)
            throw std::runtime_error("--stats needs --image: the figures are the image's");
        stats->attach(image->core());
    };
    auto finish = settings.finish;
    settings.finish = [finish, stats, report, tracing, scenario](FirmwareRunner &runner,
                                                                 Summary &summary) {
        // The unchecked cast relies on the prepare hook, which throws for any other runner.
        stats->finish(static_cast<ImageFirmware &>(runner).core(), summary.wall_s);
        stats->label(scenario, tracing);
        // A null report only skips the printing; otherwise the stream has to stay open until the
        // run has finished.
        if (report)
            print_figures(stats->figures(), report);
        if (finish)
            finish(runner, summary);
    };
    return stats;
}

void print_figures(const FirmwareFigures &f, FILE *out) {
    // The goal is judged on the longest pass, not the median, and an empty measurement counts as
    // missed although its maximum of 0 would be within the limit.
    const Spread &p = f.pass_instructions;
    std::fprintf(out, "boatsim: the image's figures (scenario %s, tracing %s):\n",
                 f.scenario.c_str(), f.tracing ? "on" : "off");
    if (f.has_passes) {
        std::fprintf(
            out,
            "  loop pass: %llu / %llu / %llu instructions (min / median / max) outside the "
            "USART and SPI flag polling, over %zu passes, the first %zu left out; "
            "goal at most %u: %s\n",
            static_cast<unsigned long long>(p.min), static_cast<unsigned long long>(p.median),
            static_cast<unsigned long long>(p.max), p.count, f.passes_left_out,
            kGoalPassInstructions, verdict(p.count > 0 && p.max <= kGoalPassInstructions));
        const Spread &pc = f.pass_cycles;
        std::fprintf(out, "  loop pass in cycles: %s\n", cycles_and_us(pc, f.hclk_mhz).c_str());
        std::fprintf(out, "  polling left out: %llu / %llu / %llu instructions per pass; %s\n",
                     static_cast<unsigned long long>(f.pass_polling.min),
                     static_cast<unsigned long long>(f.pass_polling.median),
                     static_cast<unsigned long long>(f.pass_polling.max),
                     cycles_and_us(f.pass_polling_cycles, f.hclk_mhz).c_str());
        const double off = f.line_bound_ms > 0 ? (f.period_ms / f.line_bound_ms - 1) * 100 : 0;
        // The larger deviation of the two extremes, whatever its sign: for a bound of 50 ms,
        // periods from 49.9 to 50.2 ms deviate by 0.2 % and 0.4 %, so the worst is 0.4 %. The
        // verdict uses this, while the signed figure is only the median's.
        const double worst = f.line_bound_ms > 0
                                 ? std::max(std::abs(f.period_min_ms / f.line_bound_ms - 1),
                                            std::abs(f.period_max_ms / f.line_bound_ms - 1)) *
                                       100
                                 : 0;
        std::fprintf(
            out,
            "  pass period: %.3f ms median (%.3f to %.3f) over %zu passes with %u-character "
            "lines; the line's bound %u x 10 / 9600 = %.3f ms; %+.3f %% (worst %.3f %%); "
            "goal within %.1f %%: %s\n",
            f.period_ms, f.period_min_ms, f.period_max_ms, f.period_passes, f.line_chars,
            f.line_chars, f.line_bound_ms, off, worst, kGoalPeriodPercent,
            verdict(f.period_passes > 0 && worst <= kGoalPeriodPercent));
    }
    if (f.has_usart) {
        const Spread &d = f.interrupt_to_duty;
        // The two counts differ when interrupts brought no duty update; the verdict covers only
        // those that did.
        std::fprintf(out,
                     "  USART1 interrupt entry to the motor duty's update: %llu / %llu / %llu "
                     "instructions over %zu of %llu interrupts; goal at most %u: %s\n",
                     static_cast<unsigned long long>(d.min),
                     static_cast<unsigned long long>(d.median),
                     static_cast<unsigned long long>(d.max), d.count,
                     static_cast<unsigned long long>(f.usart_interrupts), kGoalInterruptToDuty,
                     verdict(d.count > 0 && d.max <= kGoalInterruptToDuty));
        std::fprintf(out, "  USART1 request to the TIM3 EGR write: %s\n",
                     cycles_and_us(f.request_to_duty_cycles, f.hclk_mhz).c_str());
    }
    std::fprintf(out, "  longest interrupt handler: %llu instructions, %.2f us (line %d)\n",
                 static_cast<unsigned long long>(f.longest_handler_instructions),
                 f.longest_handler_us, f.longest_handler_line);
    if (f.has_layout) {
        std::fprintf(out,
                     "  stack: %u of %u bytes at most; goal at most %u: %s; %llu interrupts taken "
                     "inside snprintf, the deepest foreground call; %u bytes in use at the deepest "
                     "USART1 entry\n",
                     f.stack_high_water, f.stack_bytes, kGoalStackBytes,
                     verdict(f.stack_high_water <= kGoalStackBytes),
                     static_cast<unsigned long long>(f.interrupts_in_snprintf),
                     f.deepest_interrupt_stack);
        // The data section counts in both sums: its initial values lie in flash and its variables
        // in RAM.
        std::fprintf(out,
                     "  image: flash %u bytes (text %u, data %u); RAM %u bytes (data %u, bss %u, "
                     "stack %u)\n",
                     f.text_bytes + f.data_bytes, f.text_bytes, f.data_bytes,
                     f.data_bytes + f.bss_bytes + f.stack_bytes, f.data_bytes, f.bss_bytes,
                     f.stack_bytes);
    }
    std::fprintf(out,
                 "  real-time factor: %.0fx (%.3f s simulated in %.3f s, the figures' hooks on)%s; "
                 "goal at least %.0fx: %s\n",
                 f.real_time_factor(), f.simulated_s, f.wall_s, f.tracing ? ", tracing on" : "",
                 kGoalRealTime, verdict(f.real_time_factor() >= kGoalRealTime));
    // Printed last, so that a line absent above can be traced to the symbol it needed.
    if (!f.missing.empty()) {
        std::string names;
        for (const std::string &name : f.missing)
            names += (names.empty() ? "" : ", ") + name;
        std::fprintf(out,
                     "  left out: the figures that need %s, which the image has no symbol for\n",
                     names.c_str());
    }
}

}  // namespace boatsim
