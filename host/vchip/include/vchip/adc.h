// An F1 analog-to-digital converter: power-up, calibration, the regular sequence in single or
// continuous mode, data alignment and the analog watchdog. Results and flags are worked out from
// the simulated time when they are looked at, not by an event per conversion: a continuous
// conversion at 12 MHz finishes some 860 000 times a second.
// Not modelled, and a finding when set: the ADC interrupt (EOCIE, AWDIE, JEOCIE), the injected
// group and the discontinuous modes. ADC2 has no DMA request (RM0008 11.12.3): its DMA bit is kept
// and does nothing, as on the part.
#ifndef VCHIP_ADC_H
#define VCHIP_ADC_H

#include <array>
#include <cstdint>

#include "vchip/findings.h"
#include "vchip/gpio.h"
#include "vchip/rcc.h"
#include "vchip/scheduler.h"

namespace vchip {

class Adc : public Peripheral {
  public:
    static constexpr double kVrefVolts = 3.3;  // VREF+ on this board
    static constexpr uint32_t kMaxClockHz = 14000000;
    static constexpr Time kStabilisation = 1 * kUs;  // tSTAB, from ADON set to a valid conversion
    static constexpr unsigned kClocksBeforeCalibration = 2;
    static constexpr unsigned kCalibrationClocks = 83;
    // The manual gives no figure for the calibration register reset: a few ADC clocks.
    static constexpr unsigned kCalibrationResetClocks = 4;
    // RM0008: once calibration is over, DR holds the calibration code. Its value depends on the
    // part; a small fixed one here, so that a read of DR before any conversion gives neither 0 nor
    // a reading.
    static constexpr uint32_t kCalibrationCode = 0x1B;

    // Channels 0 to 7 are PA0 to PA7 of `port_a`, read as voltages against VREF+.
    Adc(const char *name, Scheduler &scheduler, Rcc &rcc, Findings &findings, Gpio &port_a);

    const char *name() const override { return name_; }
    uint8_t register_widths(uint32_t offset) const override {
        return word_every_four(offset, 0x4C);
    }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    Time next_change(uint32_t offset) const override;

    // The last calibration since power-up finished, and was started as the manual requires.
    bool calibrated() const;
    unsigned calibrations() const;  // calibrations finished
    bool converting() const;        // a regular conversion is under way or waits for tSTAB

    enum Sr : uint32_t {
        kAwd = 1u << 0,
        kEoc = 1u << 1,
        kJeoc = 1u << 2,
        kJstrt = 1u << 3,
        kStrt = 1u << 4,
    };
    enum Cr1 : uint32_t {
        kAwdch = 0x1Fu << 0,  // AWDCH[4:0]
        kEocie = 1u << 5,
        kAwdie = 1u << 6,
        kJeocie = 1u << 7,
        kScan = 1u << 8,
        kAwdsgl = 1u << 9,
        kJauto = 1u << 10,
        kDiscen = 1u << 11,
        kJdiscen = 1u << 12,
        kDiscnum = 0x7u << 13,  // DISCNUM[2:0]
        kDualmod = 0xFu << 16,  // DUALMOD[3:0]: ADC1's alone
        kJawden = 1u << 22,
        kAwden = 1u << 23,
    };
    enum Cr2 : uint32_t {
        kAdon = 1u << 0,
        kCont = 1u << 1,
        kCal = 1u << 2,
        kRstcal = 1u << 3,
        kDma = 1u << 8,
        kAlign = 1u << 11,
        kJextsel = 0x7u << 12,  // JEXTSEL[2:0]
        kJexttrig = 1u << 15,
        kExtsel = 0x7u << 17,  // EXTSEL[2:0]
        kExtselSwstart = 0x7u << 17,
        kExttrig = 1u << 20,
        kJswstart = 1u << 21,
        kSwstart = 1u << 22,
        kTsvrefe = 1u << 23,
    };
    static constexpr uint32_t kCode = 0xFFF;  // a 12-bit code: HTR, LTR, JOFRx
    static constexpr unsigned kSmpBits = 3;   // SMPx[2:0] in SMPR1 and SMPR2
    static constexpr unsigned kSqBits = 5;    // SQx[4:0] in SQR1 to SQR3
    static constexpr unsigned kLShift = 20;
    static constexpr uint32_t kL = 0xFu << kLShift;   // SQR1 L[3:0]: the sequence length - 1
    static constexpr uint32_t kJl = 0x3u << kLShift;  // JSQR JL[1:0]

  private:
    static constexpr uint64_t kUnlimited = UINT64_MAX;

    // The regular sequence as it stood when the conversions started: channels and the length of
    // each conversion in half ADC clocks (sample times end in .5).
    struct Sequence {
        unsigned length = 1;
        std::array<uint8_t, 16> channel{};
        std::array<uint64_t, 17> start{};  // from the group's start to each position's start

        // Half clocks from the start of the first group to the start of position `x`, counting
        // positions on through the groups that follow.
        uint64_t position_start(uint64_t x) const {
            return (x / length) * start[length] + start[x % length];
        }
        // Positions finished `half` half clocks after the start of the first group.
        uint64_t positions_done(uint64_t half) const;
    };

    // Conversions from `start` at ADCCLK `hz`, from sequence position `first` on, `limit` of them.
    struct Run {
        Time start = 0;
        uint32_t hz = 1;
        unsigned first = 0;
        uint64_t limit = 0;
        uint64_t done = 0;     // conversions whose results are in the registers
        uint64_t started = 0;  // conversions whose start set STRT
    };

    bool powered() const;  // ADON
    void write_cr2(uint32_t value);
    void start_conversions();
    void restart(Time at, unsigned first, uint64_t limit) const;
    void restart_current(Time at) const;
    void restart_group(Time at) const;
    void clock_changing();
    void start_calibration(bool reset_only);
    void report_not_modelled(uint32_t offset, uint32_t bits);

    // Brings results, flags and calibration up to the present.
    void catch_up() const;
    uint64_t completed_by(Time t) const;
    Time end_of(uint64_t conversion) const;
    Time next_boundary() const;

    Sequence current_sequence() const;
    uint32_t sample_half_clocks(unsigned channel) const;
    uint16_t code(unsigned channel) const;
    uint32_t aligned(uint16_t raw) const;
    bool guarded_and_outside(unsigned channel) const;
    uint64_t cont_limit(unsigned first) const;
    void check_clock(const char *what) const;

    const char *name_;
    Scheduler &scheduler_;
    Rcc &rcc_;
    Findings &findings_;
    Gpio &port_a_;

    // The registers at their reset values, with the bits software can write, and the state of
    // the converter that a reset puts back with them (the calibration too): a reset assigns a
    // fresh one.
    struct Registers {
        static constexpr uint32_t kSrFlags = kAwd | kEoc | kJeoc | kJstrt | kStrt;
        static constexpr uint32_t kCr1Writable = kAwdch | kEocie | kAwdie | kJeocie | kScan |
                                                 kAwdsgl | kJauto | kDiscen | kJdiscen | kDiscnum |
                                                 kJawden | kAwden;
        static constexpr uint32_t kCr2Writable = kAdon | kCont | kCal | kRstcal | kDma | kAlign |
                                                 kJextsel | kJexttrig | kExtsel | kExttrig |
                                                 kJswstart | kSwstart | kTsvrefe;
        static constexpr uint32_t kSmpr1Writable = (1u << (8 * kSmpBits)) - 1;   // SMP10 to SMP17
        static constexpr uint32_t kSmpr2Writable = (1u << (10 * kSmpBits)) - 1;  // SMP0 to SMP9
        static constexpr uint32_t kSqr1Writable = ((1u << (4 * kSqBits)) - 1) | kL;  // SQ13 to 16
        static constexpr uint32_t kSqr2Writable = (1u << (6 * kSqBits)) - 1;         // SQ7 to SQ12
        static constexpr uint32_t kSqr3Writable = (1u << (6 * kSqBits)) - 1;         // SQ1 to SQ6
        static constexpr uint32_t kJsqrWritable = ((1u << (4 * kSqBits)) - 1) | kJl;

        uint32_t cr1 = 0;
        uint32_t smpr1 = 0, smpr2 = 0;
        std::array<uint32_t, 4> jofr{};
        uint32_t htr = kCode, ltr = 0;
        uint32_t sqr1 = 0, sqr2 = 0, sqr3 = 0, jsqr = 0;
        std::array<uint32_t, 4> jdr{};
        Time powered_at = 0;  // when ADON last went from 0 to 1

        // Worked out lazily from the time, also when only looked at: hence mutable.
        mutable uint32_t sr = 0;
        mutable uint32_t cr2 = 0;
        mutable uint32_t dr = 0;
        mutable bool running = false;
        mutable Run run;
        mutable Sequence sequence;
        mutable bool rebase_pending = false;
        mutable Time calibration_end = 0, reset_end = 0;
        mutable bool calibration_good = false;
        mutable bool calibrated = false;
    };
    Registers regs_;
    mutable Time rebase_at_ = 0;
    mutable unsigned calibrations_ = 0;
};

}  // namespace vchip

#endif
