#include "vchip/adc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vchip {

namespace {
constexpr uint32_t kBase = 0x40012800;  // ADC2, the one converter this chip model carries

enum Offset : uint32_t {
    SR = 0x00,
    CR1 = 0x04,
    CR2 = 0x08,
    SMPR1 = 0x0C,
    SMPR2 = 0x10,
    JOFR1 = 0x14,
    JOFR4 = 0x20,
    HTR = 0x24,
    LTR = 0x28,
    SQR1 = 0x2C,
    SQR2 = 0x30,
    SQR3 = 0x34,
    JSQR = 0x38,
    JDR1 = 0x3C,
    JDR4 = 0x48,
    DR = 0x4C
};

constexpr uint32_t kCr1NotModelled = Adc::kEocie | Adc::kAwdie | Adc::kJeocie | Adc::kJauto |
                                     Adc::kDiscen | Adc::kJdiscen | Adc::kJawden;
constexpr uint32_t kCr2NotModelled = Adc::kJexttrig | Adc::kJswstart;
// Set by software, cleared by the hardware: writing 0 changes nothing.
constexpr uint32_t kCr2Triggers = Adc::kCal | Adc::kRstcal | Adc::kSwstart | Adc::kJswstart;

// Sample times by SMPx code, in half ADC clocks; every conversion adds 12.5 clocks.
constexpr uint32_t kSampleHalfClocks[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr uint32_t kConversionHalfClocks = 25;
}  // namespace

uint64_t Adc::Sequence::positions_done(uint64_t half) const {
    const uint64_t group = start[length];
    const uint64_t within = half % group;
    unsigned k = 0;
    while (k + 1 < length && start[k + 1] <= within) {
        ++k;
    }
    return (half / group) * length + k;
}

Adc::Adc(const char *name, Scheduler &scheduler, Rcc &rcc, Findings &findings, Gpio &port_a)
    : name_(name), scheduler_(scheduler), rcc_(rcc), findings_(findings), port_a_(port_a) {
    rcc_.on_clock_change([this] { clock_changing(); });
    // The conversions up to now were made at the voltages of up to now.
    port_a_.on_voltage_change([this] { catch_up(); });
}

// The reset takes the calibration with the rest: it must be made again.
void Adc::reset() {
    catch_up();
    regs_ = Registers{};
}

uint32_t Adc::read(uint32_t offset, unsigned) {
    catch_up();
    switch (offset) {
        case SR:
            return regs_.sr;
        case CR1:
            return regs_.cr1;
        case CR2:
            return regs_.cr2;
        case SMPR1:
            return regs_.smpr1;
        case SMPR2:
            return regs_.smpr2;
        case HTR:
            return regs_.htr;
        case LTR:
            return regs_.ltr;
        case SQR1:
            return regs_.sqr1;
        case SQR2:
            return regs_.sqr2;
        case SQR3:
            return regs_.sqr3;
        case JSQR:
            return regs_.jsqr;
        case DR:
            regs_.sr &= ~kEoc;  // reading the data clears EOC
            return regs_.dr;
        default:
            break;
    }
    if (offset >= JOFR1 && offset <= JOFR4) {
        return regs_.jofr[(offset - JOFR1) / 4];
    }
    if (offset >= JDR1 && offset <= JDR4) {
        return regs_.jdr[(offset - JDR1) / 4];
    }
    return 0;
}

void Adc::write(uint32_t offset, unsigned, uint32_t value) {
    catch_up();
    const Time now = scheduler_.now();
    switch (offset) {
        case SR:  // the flags clear by writing 0
            regs_.sr &= value | ~Registers::kSrFlags;
            return;
        case CR1: {
            const uint32_t was = regs_.cr1;
            regs_.cr1 = value & Registers::kCr1Writable;
            report_not_modelled(CR1, regs_.cr1 & ~was & kCr1NotModelled);
            // A new group length: the group starts over, as for a new sequence.
            if (regs_.running && ((was ^ regs_.cr1) & kScan)) {
                restart(now, 0, cont_limit(0));
            }
            return;
        }
        case CR2:
            write_cr2(value);
            return;
        case SMPR1:
            regs_.smpr1 = value & Registers::kSmpr1Writable;
            restart_current(now);
            return;
        case SMPR2:
            regs_.smpr2 = value & Registers::kSmpr2Writable;
            restart_current(now);
            return;
        case HTR:
            regs_.htr = value & kCode;
            return;
        case LTR:
            regs_.ltr = value & kCode;
            return;
        case SQR1:
            regs_.sqr1 = value & Registers::kSqr1Writable;
            restart_group(now);
            return;
        case SQR2:
            regs_.sqr2 = value & Registers::kSqr2Writable;
            restart_group(now);
            return;
        case SQR3:
            regs_.sqr3 = value & Registers::kSqr3Writable;
            restart_group(now);
            return;
        case JSQR:
            regs_.jsqr = value & Registers::kJsqrWritable;
            return;
        default:
            break;
    }
    if (offset >= JOFR1 && offset <= JOFR4) {
        regs_.jofr[(offset - JOFR1) / 4] = value & kCode;
    }
    // DR and JDRx are read-only.
}

// Bits the firmware may set that this model would leave doing nothing: each set is reported, so
// that a program waiting on them is not thought to meet a silicon that never answers. The interrupt
// enables (RM0008 11.12.2 EOCIE, AWDIE, JEOCIE): the model raises no ADC interrupt. The injected
// group (11.3.4, JSWSTART and JEXTTRIG, JAUTO) and the discontinuous modes (11.3.6, DISCEN,
// JDISCEN): not modelled; JAWDEN watches the injected group only.
void Adc::report_not_modelled(uint32_t offset, uint32_t bits) {
    static constexpr UnmodelledBit kBits[] = {
        {CR1, kEocie, "EOCIE"},   {CR1, kAwdie, "AWDIE"},       {CR1, kJeocie, "JEOCIE"},
        {CR1, kJauto, "JAUTO"},   {CR1, kDiscen, "DISCEN"},     {CR1, kJdiscen, "JDISCEN"},
        {CR1, kJawden, "JAWDEN"}, {CR2, kJexttrig, "JEXTTRIG"}, {CR2, kJswstart, "JSWSTART"},
    };
    findings_.record_not_modelled(kBits, scheduler_.now(), name_, kBase, 4, offset, bits);
}

void Adc::write_cr2(uint32_t value) {
    const Time now = scheduler_.now();
    const uint32_t was = regs_.cr2;
    const uint32_t v = value & Registers::kCr2Writable;
    // Only a write that sets ADON, already set, and changes nothing else starts a conversion:
    // the read-modify-writes that set the other bits must not.
    const bool adon_again = powered() && (v & kAdon) && v == was;
    regs_.cr2 = (v & ~kCr2Triggers) | (was & (kCal | kRstcal));
    const uint32_t rising = v & ~was;
    report_not_modelled(CR2, v & ~was & kCr2NotModelled);  // JSWSTART never reads back set

    if (rising & kAdon) {
        regs_.powered_at = now;
    } else if ((was & kAdon) && !(v & kAdon)) {  // power-down stops everything under way
        regs_.running = false;
        regs_.cr2 &= ~(kCal | kRstcal);
    }
    if (rising & kRstcal) {
        start_calibration(true);
    }
    if (rising & kCal) {
        start_calibration(false);
    }

    if (regs_.running && ((was ^ v) & kCont)) {
        // Continuous mode on: no end; off: the group under way is the last.
        const uint64_t position = regs_.run.first + regs_.run.done;
        regs_.run.limit =
            (v & kCont) ? kUnlimited
                        : regs_.run.done +
                              (regs_.sequence.length - 1 - position % regs_.sequence.length) + 1;
    }
    const bool software_start = (v & kSwstart) && (v & kExttrig) && (v & kExtsel) == kExtselSwstart;
    if ((adon_again || software_start) && (regs_.cr2 & kCal)) {
        // The manual has conversions wait for CAL to clear; what one started before does is not
        // said. Left unstarted, and reported.
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s %s set while CAL is still set", name_,
                      software_start ? "SWSTART" : "ADON");
        findings_.record(FindingKind::StartWhileCalibrating, now, kBase + CR2, 4, detail);
    } else if (adon_again || software_start) {
        start_conversions();
    }
}

bool Adc::powered() const {
    return (regs_.cr2 & kAdon) != 0;
}

void Adc::start_conversions() {
    if (!powered() || regs_.running) {
        return;  // off, or busy with the group under way
    }
    // Started before tSTAB, the first conversion waits until the converter is stable.
    const Time at = std::max(scheduler_.now(), regs_.powered_at + kStabilisation);
    restart(at, 0, cont_limit(0));
    check_clock("conversion");
}

void Adc::restart(Time at, unsigned first, uint64_t limit) const {
    regs_.sequence = current_sequence();
    regs_.run = Run{};
    regs_.run.start = at;
    regs_.run.hz = rcc_.adc_hz();
    regs_.run.first = first % regs_.sequence.length;
    regs_.run.limit = limit;
    regs_.running = limit > 0;
}

uint64_t Adc::cont_limit(unsigned first) const {
    return (regs_.cr2 & kCont) ? kUnlimited : current_sequence().length - first;
}

// New sample times, or a new clock: the conversion under way starts again with them.
void Adc::restart_current(Time at) const {
    if (!regs_.running) {
        return;
    }
    const unsigned position = (regs_.run.first + regs_.run.done) % regs_.sequence.length;
    const uint64_t left =
        regs_.run.limit == kUnlimited ? kUnlimited : regs_.run.limit - regs_.run.done;
    restart(std::max(at, regs_.run.start), position, left);
}

// The manual: a sequence written during a conversion resets it and starts the new group.
void Adc::restart_group(Time at) const {
    if (regs_.running) {
        restart(std::max(at, regs_.run.start), 0, cont_limit(0));
    }
}

// A change of ADCCLK: the conversion under way starts again at the new rate. The firmware sets
// the prescaler before it powers the converter up, so this costs it nothing.
void Adc::clock_changing() {
    catch_up();
    regs_.rebase_pending = true;
    rebase_at_ = scheduler_.now();
}

void Adc::start_calibration(bool reset_only) {
    const Time now = scheduler_.now();
    const uint32_t hz = rcc_.adc_hz();
    check_clock(reset_only ? "calibration reset" : "calibration");
    if (reset_only) {
        regs_.reset_end = now + cycles_to_time(kCalibrationResetClocks, hz);
        regs_.cr2 |= kRstcal;
        return;
    }
    const Time on_for = powered() ? now - regs_.powered_at : 0;
    regs_.calibration_good = powered() && on_for >= cycles_to_time(kClocksBeforeCalibration, hz);
    if (!regs_.calibration_good) {
        char detail[96];
        std::snprintf(detail, sizeof detail,
                      "%s calibration started %llu ADC clocks after power-up", name_,
                      static_cast<unsigned long long>(time_to_cycles(on_for, hz)));
        findings_.record(FindingKind::ClockOutOfRange, now, kBase + CR2, 4, detail);
    }
    regs_.calibration_end = now + cycles_to_time(kCalibrationClocks, hz);
    regs_.cr2 |= kCal;
}

void Adc::check_clock(const char *what) const {
    const uint32_t hz = rcc_.adc_hz();
    if (hz <= kMaxClockHz) {
        return;
    }
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s %s with ADCCLK %u Hz, above %u Hz", name_, what, hz,
                  kMaxClockHz);
    findings_.record(FindingKind::ClockOutOfRange, scheduler_.now(), kBase + CR2, 4, detail);
}

void Adc::catch_up() const {
    const Time now = scheduler_.now();
    if (regs_.rebase_pending) {
        regs_.rebase_pending = false;
        if (regs_.running && rcc_.adc_hz() != regs_.run.hz) {
            restart_current(rebase_at_);
            check_clock("conversion");
        }
    }
    if ((regs_.cr2 & kRstcal) && now >= regs_.reset_end) {
        regs_.cr2 &= ~kRstcal;
        regs_.calibrated = false;
    }
    if ((regs_.cr2 & kCal) && now >= regs_.calibration_end) {
        regs_.cr2 &= ~kCal;
        regs_.calibrated = regs_.calibration_good;
        ++calibrations_;
        regs_.dr = kCalibrationCode;
    }
    if (!regs_.running || now < regs_.run.start) {
        return;
    }

    const uint64_t done = completed_by(now);
    const uint64_t started = std::min(done + 1, regs_.run.limit);
    if (started > regs_.run.started) {
        regs_.sr |= kStrt;
        regs_.run.started = started;
    }
    if (done > regs_.run.done) {
        const unsigned n = regs_.sequence.length;
        // The pins held their voltages since the last look, so each channel converts alike.
        const uint64_t from = std::max(regs_.run.done, done >= n ? done - n : 0);
        for (uint64_t i = from; i < done; ++i) {
            if (guarded_and_outside(regs_.sequence.channel[(regs_.run.first + i) % n])) {
                regs_.sr |= kAwd;
            }
        }
        regs_.dr = aligned(code(regs_.sequence.channel[(regs_.run.first + done - 1) % n]));
        if ((regs_.run.first + done) / n > (regs_.run.first + regs_.run.done) / n) {
            regs_.sr |= kEoc;  // a group ended
        }
        regs_.run.done = done;
    }
    if (done >= regs_.run.limit) {
        regs_.running = false;
    }
}

uint64_t Adc::completed_by(Time t) const {
    if (t < regs_.run.start) {
        return 0;
    }
    const uint64_t half = time_to_cycles(t - regs_.run.start, 2ull * regs_.run.hz);
    const uint64_t finished =
        regs_.sequence.positions_done(half + regs_.sequence.position_start(regs_.run.first));
    return std::min(finished - regs_.run.first, regs_.run.limit);
}

Time Adc::end_of(uint64_t conversion) const {
    const uint64_t half = regs_.sequence.position_start(regs_.run.first + conversion + 1) -
                          regs_.sequence.position_start(regs_.run.first);
    return regs_.run.start + cycles_to_time_up(half, 2ull * regs_.run.hz);
}

Time Adc::next_boundary() const {
    if (!regs_.running) {
        return kNever;
    }
    if (scheduler_.now() < regs_.run.start) {
        return regs_.run.start;
    }
    return end_of(regs_.run.done);
}

Time Adc::next_change(uint32_t offset) const {
    catch_up();
    switch (offset) {
        case CR2: {
            Time t = kNever;
            if (regs_.cr2 & kCal) {
                t = regs_.calibration_end;
            }
            if ((regs_.cr2 & kRstcal) && regs_.reset_end < t) {
                t = regs_.reset_end;
            }
            return t;
        }
        case SR: {
            bool awd_to_come = false;
            for (unsigned i = 0; i < regs_.sequence.length; ++i) {
                awd_to_come = awd_to_come || guarded_and_outside(regs_.sequence.channel[i]);
            }
            const bool all_set =
                (regs_.sr & kStrt) && (regs_.sr & kEoc) && ((regs_.sr & kAwd) || !awd_to_come);
            return all_set ? kNever : next_boundary();
        }
        case DR:
            for (unsigned i = 0; i < regs_.sequence.length; ++i) {
                if (aligned(code(regs_.sequence.channel[i])) != regs_.dr) {
                    return next_boundary();
                }
            }
            return kNever;  // every conversion to come gives the value already there
        default:
            return kNever;
    }
}

bool Adc::calibrated() const {
    catch_up();
    return regs_.calibrated;
}

unsigned Adc::calibrations() const {
    catch_up();
    return calibrations_;
}

bool Adc::converting() const {
    catch_up();
    return regs_.running;
}

Adc::Sequence Adc::current_sequence() const {
    Sequence s;
    s.length = (regs_.cr1 & kScan) ? ((regs_.sqr1 & kL) >> kLShift) + 1 : 1;
    for (unsigned k = 0; k < s.length; ++k) {
        const uint32_t reg = k < 6 ? regs_.sqr3 : k < 12 ? regs_.sqr2 : regs_.sqr1;
        s.channel[k] = static_cast<uint8_t>((reg >> (kSqBits * (k % 6))) & ((1u << kSqBits) - 1));
        s.start[k + 1] = s.start[k] + sample_half_clocks(s.channel[k]) + kConversionHalfClocks;
    }
    return s;
}

uint32_t Adc::sample_half_clocks(unsigned channel) const {
    if (channel > 17) {
        return kSampleHalfClocks[0];
    }
    const uint32_t bits = channel < 10 ? regs_.smpr2 >> (kSmpBits * channel)
                                       : regs_.smpr1 >> (kSmpBits * (channel - 10));
    return kSampleHalfClocks[bits & ((1u << kSmpBits) - 1)];
}

// Channels 8 to 15 are on pins of ports B and C that this model does not sample, and channels 16
// and 17 of ADC2 are tied to ground: they all read 0.
uint16_t Adc::code(unsigned channel) const {
    if (channel >= 8) {
        return 0;
    }
    const double counts =
        std::round(port_a_.voltage(static_cast<int>(channel)) / kVrefVolts * 4095.0);
    return static_cast<uint16_t>(std::clamp(counts, 0.0, 4095.0));
}

uint32_t Adc::aligned(uint16_t raw) const {
    return (regs_.cr2 & kAlign) ? uint32_t{raw} << 4 : raw;
}

bool Adc::guarded_and_outside(unsigned channel) const {
    if (!(regs_.cr1 & kAwden)) {
        return false;
    }
    if ((regs_.cr1 & kAwdsgl) && channel != (regs_.cr1 & kAwdch)) {
        return false;
    }
    const uint16_t raw = code(channel);
    return raw > regs_.htr || raw < regs_.ltr;
}

}  // namespace vchip
