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

constexpr uint32_t kAwd = 1u << 0, kEoc = 1u << 1, kStrt = 1u << 4;
constexpr uint32_t kSrFlags = 0x1F;

constexpr uint32_t kScan = 1u << 8, kAwdsgl = 1u << 9, kAwden = 1u << 23;
constexpr uint32_t kCr1Writable = 0x00C0FFFF;  // DUALMOD belongs to ADC1
constexpr uint32_t kCr1NotModelled =
    (1u << 5) | (1u << 6) | (1u << 7) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 22);
constexpr uint32_t kCr2NotModelled = (1u << 15) | (1u << 21);

constexpr uint32_t kAdon = 1u << 0, kCont = 1u << 1, kCal = 1u << 2, kRstcal = 1u << 3;
constexpr uint32_t kAlign = 1u << 11, kExttrig = 1u << 20, kSwstart = 1u << 22;
constexpr uint32_t kExtselMask = 0x7u << 17, kExtselSwstart = 0x7u << 17;
constexpr uint32_t kCr2Writable = 0x00FEF90F;
// Set by software, cleared by the hardware: writing 0 changes nothing.
constexpr uint32_t kCr2Triggers = kCal | kRstcal | kSwstart | (1u << 21);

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
    cr1_ = smpr1_ = smpr2_ = 0;
    jofr_ = {};
    htr_ = 0xFFF;
    ltr_ = sqr1_ = sqr2_ = sqr3_ = jsqr_ = 0;
    jdr_ = {};
    powered_at_ = 0;
    sr_ = cr2_ = dr_ = 0;
    running_ = false;
    run_ = Run{};
    sequence_ = Sequence{};
    rebase_pending_ = false;
    calibration_end_ = reset_end_ = 0;
    calibration_good_ = calibrated_ = false;
}

uint32_t Adc::read(uint32_t offset, unsigned) {
    catch_up();
    switch (offset) {
        case SR:
            return sr_;
        case CR1:
            return cr1_;
        case CR2:
            return cr2_;
        case SMPR1:
            return smpr1_;
        case SMPR2:
            return smpr2_;
        case HTR:
            return htr_;
        case LTR:
            return ltr_;
        case SQR1:
            return sqr1_;
        case SQR2:
            return sqr2_;
        case SQR3:
            return sqr3_;
        case JSQR:
            return jsqr_;
        case DR:
            sr_ &= ~kEoc;  // reading the data clears EOC
            return dr_;
        default:
            break;
    }
    if (offset >= JOFR1 && offset <= JOFR4) {
        return jofr_[(offset - JOFR1) / 4];
    }
    if (offset >= JDR1 && offset <= JDR4) {
        return jdr_[(offset - JDR1) / 4];
    }
    return 0;
}

void Adc::write(uint32_t offset, unsigned, uint32_t value) {
    catch_up();
    const Time now = scheduler_.now();
    switch (offset) {
        case SR:  // the flags clear by writing 0
            sr_ &= value | ~kSrFlags;
            return;
        case CR1: {
            const uint32_t was = cr1_;
            cr1_ = value & kCr1Writable;
            report_not_modelled(CR1, cr1_ & ~was & kCr1NotModelled);
            // A new group length: the group starts over, as for a new sequence.
            if (running_ && ((was ^ cr1_) & kScan)) {
                restart(now, 0, cont_limit(0));
            }
            return;
        }
        case CR2:
            write_cr2(value);
            return;
        case SMPR1:
            smpr1_ = value & 0x00FFFFFF;
            restart_current(now);
            return;
        case SMPR2:
            smpr2_ = value & 0x3FFFFFFF;
            restart_current(now);
            return;
        case HTR:
            htr_ = value & 0xFFF;
            return;
        case LTR:
            ltr_ = value & 0xFFF;
            return;
        case SQR1:
            sqr1_ = value & 0x00FFFFFF;
            restart_group(now);
            return;
        case SQR2:
            sqr2_ = value & 0x3FFFFFFF;
            restart_group(now);
            return;
        case SQR3:
            sqr3_ = value & 0x3FFFFFFF;
            restart_group(now);
            return;
        case JSQR:
            jsqr_ = value & 0x003FFFFF;
            return;
        default:
            break;
    }
    if (offset >= JOFR1 && offset <= JOFR4) {
        jofr_[(offset - JOFR1) / 4] = value & 0xFFF;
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
        {CR1, 1u << 5, "EOCIE"},   {CR1, 1u << 6, "AWDIE"},     {CR1, 1u << 7, "JEOCIE"},
        {CR1, 1u << 10, "JAUTO"},  {CR1, 1u << 11, "DISCEN"},   {CR1, 1u << 12, "JDISCEN"},
        {CR1, 1u << 22, "JAWDEN"}, {CR2, 1u << 15, "JEXTTRIG"}, {CR2, 1u << 21, "JSWSTART"},
    };
    findings_.record_not_modelled(kBits, scheduler_.now(), name_, kBase, 4, offset, bits);
}

void Adc::write_cr2(uint32_t value) {
    const Time now = scheduler_.now();
    const uint32_t was = cr2_;
    const uint32_t v = value & kCr2Writable;
    // Only a write that sets ADON, already set, and changes nothing else starts a conversion:
    // the read-modify-writes that set the other bits must not.
    const bool adon_again = powered() && (v & kAdon) && v == was;
    cr2_ = (v & ~kCr2Triggers) | (was & (kCal | kRstcal));
    const uint32_t rising = v & ~was;
    report_not_modelled(CR2, v & ~was & kCr2NotModelled);  // JSWSTART never reads back set

    if (rising & kAdon) {
        powered_at_ = now;
    } else if ((was & kAdon) && !(v & kAdon)) {  // power-down stops everything under way
        running_ = false;
        cr2_ &= ~(kCal | kRstcal);
    }
    if (rising & kRstcal) {
        start_calibration(true);
    }
    if (rising & kCal) {
        start_calibration(false);
    }

    if (running_ && ((was ^ v) & kCont)) {
        // Continuous mode on: no end; off: the group under way is the last.
        const uint64_t position = run_.first + run_.done;
        run_.limit = (v & kCont)
                         ? kUnlimited
                         : run_.done + (sequence_.length - 1 - position % sequence_.length) + 1;
    }
    const bool software_start =
        (v & kSwstart) && (v & kExttrig) && (v & kExtselMask) == kExtselSwstart;
    if ((adon_again || software_start) && (cr2_ & kCal)) {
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
    return (cr2_ & kAdon) != 0;
}

void Adc::start_conversions() {
    if (!powered() || running_) {
        return;  // off, or busy with the group under way
    }
    // Started before tSTAB, the first conversion waits until the converter is stable.
    const Time at = std::max(scheduler_.now(), powered_at_ + kStabilisation);
    restart(at, 0, cont_limit(0));
    check_clock("conversion");
}

void Adc::restart(Time at, unsigned first, uint64_t limit) const {
    sequence_ = current_sequence();
    run_ = Run{};
    run_.start = at;
    run_.hz = rcc_.adc_hz();
    run_.first = first % sequence_.length;
    run_.limit = limit;
    running_ = limit > 0;
}

uint64_t Adc::cont_limit(unsigned first) const {
    return (cr2_ & kCont) ? kUnlimited : current_sequence().length - first;
}

// New sample times, or a new clock: the conversion under way starts again with them.
void Adc::restart_current(Time at) const {
    if (!running_) {
        return;
    }
    const unsigned position = (run_.first + run_.done) % sequence_.length;
    const uint64_t left = run_.limit == kUnlimited ? kUnlimited : run_.limit - run_.done;
    restart(std::max(at, run_.start), position, left);
}

// The manual: a sequence written during a conversion resets it and starts the new group.
void Adc::restart_group(Time at) const {
    if (running_) {
        restart(std::max(at, run_.start), 0, cont_limit(0));
    }
}

// A change of ADCCLK: the conversion under way starts again at the new rate. The firmware sets
// the prescaler before it powers the converter up, so this costs it nothing.
void Adc::clock_changing() {
    catch_up();
    rebase_pending_ = true;
    rebase_at_ = scheduler_.now();
}

void Adc::start_calibration(bool reset_only) {
    const Time now = scheduler_.now();
    const uint32_t hz = rcc_.adc_hz();
    check_clock(reset_only ? "calibration reset" : "calibration");
    if (reset_only) {
        reset_end_ = now + cycles_to_time(kCalibrationResetClocks, hz);
        cr2_ |= kRstcal;
        return;
    }
    const Time on_for = powered() ? now - powered_at_ : 0;
    calibration_good_ = powered() && on_for >= cycles_to_time(kClocksBeforeCalibration, hz);
    if (!calibration_good_) {
        char detail[96];
        std::snprintf(detail, sizeof detail,
                      "%s calibration started %llu ADC clocks after power-up", name_,
                      static_cast<unsigned long long>(time_to_cycles(on_for, hz)));
        findings_.record(FindingKind::ClockOutOfRange, now, kBase + CR2, 4, detail);
    }
    calibration_end_ = now + cycles_to_time(kCalibrationClocks, hz);
    cr2_ |= kCal;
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
    if (rebase_pending_) {
        rebase_pending_ = false;
        if (running_ && rcc_.adc_hz() != run_.hz) {
            restart_current(rebase_at_);
            check_clock("conversion");
        }
    }
    if ((cr2_ & kRstcal) && now >= reset_end_) {
        cr2_ &= ~kRstcal;
        calibrated_ = false;
    }
    if ((cr2_ & kCal) && now >= calibration_end_) {
        cr2_ &= ~kCal;
        calibrated_ = calibration_good_;
        ++calibrations_;
        dr_ = kCalibrationCode;
    }
    if (!running_ || now < run_.start) {
        return;
    }

    const uint64_t done = completed_by(now);
    const uint64_t started = std::min(done + 1, run_.limit);
    if (started > run_.started) {
        sr_ |= kStrt;
        run_.started = started;
    }
    if (done > run_.done) {
        const unsigned n = sequence_.length;
        // The pins held their voltages since the last look, so each channel converts alike.
        const uint64_t from = std::max(run_.done, done >= n ? done - n : 0);
        for (uint64_t i = from; i < done; ++i) {
            if (guarded_and_outside(sequence_.channel[(run_.first + i) % n])) {
                sr_ |= kAwd;
            }
        }
        dr_ = aligned(code(sequence_.channel[(run_.first + done - 1) % n]));
        if ((run_.first + done) / n > (run_.first + run_.done) / n) {
            sr_ |= kEoc;  // a group ended
        }
        run_.done = done;
    }
    if (done >= run_.limit) {
        running_ = false;
    }
}

uint64_t Adc::completed_by(Time t) const {
    if (t < run_.start) {
        return 0;
    }
    const uint64_t half = time_to_cycles(t - run_.start, 2ull * run_.hz);
    const uint64_t finished = sequence_.positions_done(half + sequence_.position_start(run_.first));
    return std::min(finished - run_.first, run_.limit);
}

Time Adc::end_of(uint64_t conversion) const {
    const uint64_t half = sequence_.position_start(run_.first + conversion + 1) -
                          sequence_.position_start(run_.first);
    return run_.start + cycles_to_time_up(half, 2ull * run_.hz);
}

Time Adc::next_boundary() const {
    if (!running_) {
        return kNever;
    }
    if (scheduler_.now() < run_.start) {
        return run_.start;
    }
    return end_of(run_.done);
}

Time Adc::next_change(uint32_t offset) const {
    catch_up();
    switch (offset) {
        case CR2: {
            Time t = kNever;
            if (cr2_ & kCal) {
                t = calibration_end_;
            }
            if ((cr2_ & kRstcal) && reset_end_ < t) {
                t = reset_end_;
            }
            return t;
        }
        case SR: {
            bool awd_to_come = false;
            for (unsigned i = 0; i < sequence_.length; ++i) {
                awd_to_come = awd_to_come || guarded_and_outside(sequence_.channel[i]);
            }
            const bool all_set = (sr_ & kStrt) && (sr_ & kEoc) && ((sr_ & kAwd) || !awd_to_come);
            return all_set ? kNever : next_boundary();
        }
        case DR:
            for (unsigned i = 0; i < sequence_.length; ++i) {
                if (aligned(code(sequence_.channel[i])) != dr_) {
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
    return calibrated_;
}

unsigned Adc::calibrations() const {
    catch_up();
    return calibrations_;
}

bool Adc::converting() const {
    catch_up();
    return running_;
}

Adc::Sequence Adc::current_sequence() const {
    Sequence s;
    s.length = (cr1_ & kScan) ? ((sqr1_ >> 20) & 0xF) + 1 : 1;
    for (unsigned k = 0; k < s.length; ++k) {
        const uint32_t reg = k < 6 ? sqr3_ : k < 12 ? sqr2_ : sqr1_;
        s.channel[k] = static_cast<uint8_t>((reg >> (5 * (k % 6))) & 0x1F);
        s.start[k + 1] = s.start[k] + sample_half_clocks(s.channel[k]) + kConversionHalfClocks;
    }
    return s;
}

uint32_t Adc::sample_half_clocks(unsigned channel) const {
    if (channel > 17) {
        return kSampleHalfClocks[0];
    }
    const uint32_t bits = channel < 10 ? smpr2_ >> (3 * channel) : smpr1_ >> (3 * (channel - 10));
    return kSampleHalfClocks[bits & 0x7];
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
    return (cr2_ & kAlign) ? uint32_t{raw} << 4 : raw;
}

bool Adc::guarded_and_outside(unsigned channel) const {
    if (!(cr1_ & kAwden)) {
        return false;
    }
    if ((cr1_ & kAwdsgl) && channel != (cr1_ & 0x1F)) {
        return false;
    }
    const uint16_t raw = code(channel);
    return raw > htr_ || raw < ltr_;
}

}  // namespace vchip
