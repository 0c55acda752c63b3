// The converter as firmware drives it through its registers: power-up, the starts that do and do
// not trigger a conversion, timing, sequence, alignment, watchdog and calibration.
#include <vector>

#include "clock_72mhz.h"
#include "fixture.h"
#include "stm32f10x.h"

using vchip::Adc;
using vchip::FindingKind;
using vchip::kUs;
using vchip::Time;

namespace {
constexpr uint32_t kAdon = 0x1, kCont = 0x2, kCal = 0x4, kRstcal = 0x8, kDma = 0x100;
constexpr uint32_t kAlign = 0x800, kExtselSwstart = 0xE0000, kExttrig = 0x100000;
constexpr uint32_t kSwstart = 0x400000;
constexpr uint32_t kAwd = 0x1, kEoc = 0x2;
constexpr uint32_t kScan = 0x100, kAwdsgl = 0x200, kAwden = 0x800000;
constexpr uint32_t kAdcPreShift = 14;

// Reads `reg` until `bits` are as wanted; a bounded loop, so a model that never answers fails
// the test rather than hanging it. The repeated reads are what the core fast-forwards.
bool wait_for(Reg32 &reg, uint32_t bits, bool set) {
    for (int i = 0; i < 1000; ++i) {
        if (((reg & bits) != 0) == set) {
            return true;
        }
    }
    return false;
}

class AdcTest : public VirtualChipTest {
  protected:
    void SetUp() override { RCC->APB2ENR |= 0x400 | 0x4; }

    // At reset: HSI 8 MHz, APB2 undivided, ADC prescaler /2.
    static constexpr double kResetAdcHz = 4e6;
    static Time clocks(double n, double hz = kResetAdcHz) { return Time(n * 1e12 / hz + 0.5); }
    // A poll lands on the very picosecond its flag changes: next_change() tells the core when.
    static constexpr double kExact = 2.0;

    void power_up(uint32_t cr2 = kAdon) {
        ADC2->CR2 = cr2;
        chip.advance(2 * kUs);  // past tSTAB
    }
    // Time from a start written now to the end of the conversions it starts.
    Time convert(uint32_t cr2) {
        ADC2->SR = 0;
        ADC2->CR2 = cr2;
        const Time start = chip.now();
        EXPECT_TRUE(wait_for(ADC2->SR, kEoc, true));
        return chip.now() - start;
    }
};

TEST_F(AdcTest, PowerUpAloneConvertsNothingTheSecondAdonConvertsOnce) {
    chip.gpioa.set_voltage(2, 2.2);
    ADC2->SQR3 = 2;
    power_up();
    EXPECT_FALSE(chip.adc2.converting());
    EXPECT_EQ(ADC2->SR & kEoc, 0u);

    EXPECT_NEAR(double(convert(kAdon)), double(clocks(14)), kExact);
    EXPECT_EQ(ADC2->DR, 2730u);
    EXPECT_EQ(ADC2->SR & kEoc, 0u) << "reading DR clears EOC";
    EXPECT_FALSE(chip.adc2.converting());

    // A single conversion: its result holds whatever the pin does afterwards.
    chip.gpioa.set_voltage(2, 1.1);
    chip.advance(1 * vchip::kMs);
    EXPECT_EQ(ADC2->DR, 2730u);
    EXPECT_EQ(ADC2->SR & kEoc, 0u);
}

TEST_F(AdcTest, FirstConversionWaitsForTheConverterToSettle) {
    ADC2->CR2 = kAdon;
    const Time powered = chip.now();
    ADC2->CR2 = kAdon;  // one access later, well inside tSTAB
    ASSERT_TRUE(chip.adc2.converting());
    ASSERT_TRUE(wait_for(ADC2->SR, kEoc, true));
    EXPECT_NEAR(double(chip.now() - powered), double(Adc::kStabilisation + clocks(14)), kExact);
}

// The firmware's read-modify-writes of CR2 keep ADON set; only the one that changes nothing else
// may start a conversion.
TEST_F(AdcTest, AdonWithAnotherBitChangedStartsNothing) {
    for (uint32_t bit : {kCont, kAlign, kExttrig, kExtselSwstart, kDma}) {
        SCOPED_TRACE(bit);
        ADC2->CR2 = 0;
        power_up();
        ADC2->CR2 |= bit;
        EXPECT_FALSE(chip.adc2.converting());
        ADC2->CR2 = kAdon;  // clears `bit` again: still a change
        EXPECT_FALSE(chip.adc2.converting());
        ADC2->CR2 |= kAdon;
        EXPECT_TRUE(chip.adc2.converting());
        ASSERT_TRUE(wait_for(ADC2->SR, kEoc, true));
        ADC2->CR2 = 0;
    }
}

TEST_F(AdcTest, SoftwareStartNeedsItsTriggerSelected) {
    struct Case {
        uint32_t cr2;
        bool starts;
    };
    const Case cases[] = {
        {kAdon | kExttrig | kExtselSwstart | kSwstart, true},
        {kAdon | kExtselSwstart | kSwstart, false},           // external trigger off
        {kAdon | kExttrig | (0x3u << 17) | kSwstart, false},  // a timer event selected
        {kExttrig | kExtselSwstart | kSwstart, false},        // converter off
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cr2);
        ADC2->CR2 = 0;
        if (c.cr2 & kAdon) {
            power_up();
        }
        ADC2->CR2 = c.cr2;
        EXPECT_EQ(chip.adc2.converting(), c.starts);
        EXPECT_EQ(ADC2->CR2 & kSwstart, 0u);
        chip.advance(10 * kUs);
        EXPECT_EQ((ADC2->SR & kEoc) != 0, c.starts);
        ADC2->CR2 = 0;
        ADC2->SR = 0;
    }
}

TEST_F(AdcTest, ConversionTimeIsSampleTimePlusTwelveAndAHalfClocks) {
    struct Case {
        unsigned channel;
        uint32_t smpr1, smpr2;
        double clocks;
    };
    const Case cases[] = {
        {2, 0, 0u << 6, 14},
        {2, 0, 1u << 6, 20},
        {2, 0, 2u << 6, 26},
        {2, 0, 3u << 6, 41},
        {2, 0, 4u << 6, 54},
        {2, 0, 5u << 6, 68},
        {2, 0, 6u << 6, 84},
        {2, 0, 7u << 6, 252},
        {2, 0x00FFFFFF, 0x3FFFFE3F, 14},  // every other channel at 239.5: no effect
        {11, 3u << 3, 0, 41},
        {11, 7u << 3, 0, 252},  // SMPR1 holds channels 10 to 17
    };
    power_up();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel * 1000 + c.clocks);
        ADC2->SQR3 = c.channel;
        ADC2->SMPR1 = c.smpr1;
        ADC2->SMPR2 = c.smpr2;
        EXPECT_NEAR(double(convert(kAdon)), double(clocks(c.clocks)), kExact);
    }
}

TEST_F(AdcTest, ScanConvertsTheWholeSequenceAndEndsWithTheLastChannel) {
    chip.gpioa.set_voltage(1, 1.1);
    chip.gpioa.set_voltage(4, 3.3);
    chip.gpioa.set_voltage(6, 2.2);
    ADC2->SQR1 = 2u << 20;  // three conversions
    ADC2->SQR3 = 1u | (4u << 5) | (6u << 10);
    power_up();

    // Without SCAN the sequence is its first channel only.
    EXPECT_NEAR(double(convert(kAdon)), double(clocks(14)), kExact);
    EXPECT_EQ(ADC2->DR, 1365u);

    ADC2->CR1 = kScan;
    EXPECT_NEAR(double(convert(kAdon)), double(clocks(3 * 14)), kExact)
        << "EOC at the end of the group, not of its first conversion";
    EXPECT_EQ(ADC2->DR, 2730u);
    EXPECT_FALSE(chip.adc2.converting());
}

TEST_F(AdcTest, ResultsAreTwelveBitCodesOfVrefClampedAndAligned) {
    struct Case {
        double volts;
        bool left;
        uint32_t dr;
    };
    const Case cases[] = {
        {0.0, false, 0},  {1.1, false, 1365},      {3.3, false, 4095},  {5.0, false, 4095},
        {-0.4, false, 0}, {1.1, true, 1365u << 4}, {3.3, true, 0xFFF0},
    };
    ADC2->SQR3 = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volts);
        const uint32_t cr2 = kAdon | (c.left ? kAlign : 0);
        power_up(cr2);
        chip.gpioa.set_voltage(5, c.volts);
        convert(cr2);
        EXPECT_EQ(ADC2->DR, c.dr);
        ADC2->CR2 = 0;
    }
}

TEST_F(AdcTest, AnalogWatchdogFlagsValuesOutsideItsWindow) {
    struct Case {
        uint32_t cr1, ltr, htr;
        bool flagged;
    };
    // Channel 2 at 2.2 V converts to 2730.
    const Case cases[] = {
        {0, 0, 0, false},                       // watchdog off
        {kAwden, 0, 0xFFF, false},              // reset window: everything inside
        {kAwden, 0, 2729, true},                // above HTR
        {kAwden, 0, 2730, false},               // at HTR: inside
        {kAwden, 2731, 0xFFF, true},            // below LTR
        {kAwden, 2730, 2730, false},            // a window of one code
        {kAwden | kAwdsgl | 2, 0, 100, true},   // the channel it guards
        {kAwden | kAwdsgl | 3, 0, 100, false},  // guarding another channel
    };
    EXPECT_EQ(ADC2->HTR, 0xFFFu);
    chip.gpioa.set_voltage(2, 2.2);
    ADC2->SQR3 = 2;
    power_up();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cr1 + c.ltr * 0x10000 + c.htr);
        ADC2->CR1 = c.cr1;
        ADC2->LTR = c.ltr;
        ADC2->HTR = c.htr;
        convert(kAdon);
        EXPECT_EQ((ADC2->SR & kAwd) != 0, c.flagged);
        ADC2->SR = ~kAwd;  // flags clear by writing 0
        EXPECT_EQ(ADC2->SR & kAwd, 0u);
    }
}

TEST_F(AdcTest, ContinuousModeTracksThePinWithoutAnEventPerConversion) {
    chip.gpioa.set_voltage(2, 1.1);
    ADC2->SQR3 = 2;
    power_up(kAdon | kCont);
    ADC2->CR2 = kAdon | kCont;
    chip.advance(1 * vchip::kMs);
    EXPECT_TRUE(chip.adc2.converting());
    EXPECT_EQ(chip.scheduler.next_event_time(), vchip::kNever);
    EXPECT_EQ(ADC2->DR, 1365u);

    chip.gpioa.set_voltage(2, 2.2);
    chip.advance(clocks(2 * 14));
    EXPECT_NE(ADC2->SR & kEoc, 0u) << "back to back: EOC again within a conversion time";
    EXPECT_EQ(ADC2->DR, 2730u);

    // CONT cleared: the write changes a bit, so starts nothing, and the conversion under way is
    // the last one.
    ADC2->CR2 = kAdon;
    chip.advance(clocks(14));
    EXPECT_FALSE(chip.adc2.converting());

    ADC2->CR2 = kAdon | kCont;
    ADC2->CR2 = kAdon | kCont;
    EXPECT_TRUE(chip.adc2.converting());
    ADC2->CR2 = 0;  // power-down stops it at once
    EXPECT_FALSE(chip.adc2.converting());
}

TEST_F(AdcTest, CalibrationRunsEightyThreeClocksAndThePollSkipsToItsEnd) {
    power_up();
    ADC2->CR2 |= kCal;
    const Time start = chip.now();
    const uint64_t accesses = core.accesses();
    EXPECT_NE(ADC2->CR2 & kCal, 0u);
    ASSERT_TRUE(wait_for(ADC2->CR2, kCal, false));
    EXPECT_NEAR(double(chip.now() - start), double(clocks(Adc::kCalibrationClocks)), kExact);
    EXPECT_LT(core.accesses() - accesses, 6u);
    EXPECT_TRUE(chip.adc2.calibrated());
    EXPECT_EQ(chip.adc2.calibrations(), 1u);
    EXPECT_FALSE(chip.adc2.converting());
    EXPECT_EQ(ADC2->DR, Adc::kCalibrationCode) << "the manual leaves the code in DR";

    ADC2->CR2 |= kRstcal;
    ASSERT_TRUE(wait_for(ADC2->CR2, kRstcal, false));
    EXPECT_FALSE(chip.adc2.calibrated());
    EXPECT_EQ(chip.adc2.calibrations(), 1u);
}

// The manual has the firmware wait for CAL to clear before it starts: a start before that is a
// finding, and converts nothing.
TEST_F(AdcTest, StartBeforeCalibrationEndsIsAFindingAndConvertsNothing) {
    chip.gpioa.set_voltage(2, 2.2);
    ADC2->SQR3 = 2;
    const std::pair<const char *, uint32_t> starts[] = {
        {"ADON", 0}, {"SWSTART", kExttrig | kExtselSwstart | kSwstart}};
    for (const auto &[name, bits] : starts) {
        SCOPED_TRACE(name);
        power_up(kAdon | (bits & ~kSwstart));
        ADC2->CR2 |= kCal;
        ADC2->CR2 |= kAdon | bits;  // CAL reads back set: the write keeps it
        EXPECT_FALSE(chip.adc2.converting());
        ASSERT_EQ(chip.findings.all().size(), 1u);
        EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::StartWhileCalibrating);
        EXPECT_NE(chip.findings.all()[0].detail.find(name), std::string::npos);
        ASSERT_TRUE(wait_for(ADC2->CR2, kCal, false));
        chip.advance(100 * kUs);
        EXPECT_EQ(ADC2->DR, Adc::kCalibrationCode);
        EXPECT_EQ(ADC2->SR & kEoc, 0u);
        chip.findings = {};
        ADC2->CR2 = 0;
    }
}

TEST_F(AdcTest, CalibrationTooSoonAfterPowerUpIsAFinding) {
    RCC->CFGR |= 3u << kAdcPreShift;  // /8: 1 MHz, so one access is half an ADC clock
    for (const uint32_t first : {kAdon, 0u}) {
        SCOPED_TRACE(first);
        ADC2->CR2 = first;
        ADC2->CR2 = first | kCal;  // one access after power-up, or with the converter off
        ASSERT_TRUE(wait_for(ADC2->CR2, kCal, false));
        EXPECT_FALSE(chip.adc2.calibrated());
        ASSERT_EQ(chip.findings.all().size(), 1u);
        EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::ClockOutOfRange);
        chip.findings = {};
        ADC2->CR2 = 0;
    }
}

TEST_F(AdcTest, ConverterClockAbove14MHzIsAFinding) {
    struct Case {
        uint32_t adcpre;
        double hz;
    };
    const Case cases[] = {{0, 36e6}, {1, 18e6}, {2, 12e6}, {3, 9e6}};
    clock_at_72mhz();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hz);
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_ADCPRE) | (c.adcpre << kAdcPreShift);
        ADC2->CR2 = kAdon;
        chip.advance(2 * kUs);
        ADC2->CR2 |= kCal;
        ASSERT_TRUE(wait_for(ADC2->CR2, kCal, false));
        EXPECT_NEAR(double(convert(kAdon)), double(clocks(14, c.hz)), kExact);
        const size_t expected = c.hz > 14e6 ? 2 : 0;  // the calibration and the conversion
        EXPECT_EQ(chip.findings.all().size(), expected) << chip.findings.report();
        for (const auto &f : chip.findings.all()) {
            EXPECT_EQ(f.kind, FindingKind::ClockOutOfRange);
        }
        chip.findings = {};
        ADC2->CR2 = 0;
    }
}

}  // namespace

// What the model leaves out is said once per setting, not done in silence: a program waiting for
// an ADC interrupt or an injected result would otherwise wait for ever on a model that never
// answers, and look at fault.
struct NotModelledBit {
    const char *name;
    bool cr2;
    uint32_t bit;
    friend std::ostream &operator<<(std::ostream &os, const NotModelledBit &b) {
        return os << b.name;
    }
};

class AdcNotModelledTest : public AdcTest, public ::testing::WithParamInterface<NotModelledBit> {};

TEST_P(AdcNotModelledTest, SettingTheBitIsAFindingNamingItOnceAndKeepingItSetIsNot) {
    const NotModelledBit b = GetParam();
    power_up();
    Reg32 &reg = b.cr2 ? ADC2->CR2 : ADC2->CR1;
    reg = (b.cr2 ? kAdon : 0) | kScan;
    EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();
    reg = (b.cr2 ? kAdon : 0) | kScan | b.bit;
    ASSERT_EQ(chip.findings.all().size(), 1u);
    EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::NotModelled);
    EXPECT_NE(chip.findings.all()[0].detail.find(b.name), std::string::npos);
    if (!b.cr2) {
        reg = kScan | b.bit | kAwdsgl;  // a read-modify-write of other bits: no new finding
        EXPECT_EQ(chip.findings.all().size(), 1u);
    }
    chip.findings = {};
}

INSTANTIATE_TEST_SUITE_P(Bits, AdcNotModelledTest,
                         ::testing::Values(NotModelledBit{"EOCIE", false, 1u << 5},
                                           NotModelledBit{"AWDIE", false, 1u << 6},
                                           NotModelledBit{"JEOCIE", false, 1u << 7},
                                           NotModelledBit{"JAUTO", false, 1u << 10},
                                           NotModelledBit{"DISCEN", false, 1u << 11},
                                           NotModelledBit{"JDISCEN", false, 1u << 12},
                                           NotModelledBit{"JAWDEN", false, 1u << 22},
                                           NotModelledBit{"JEXTTRIG", true, 1u << 15},
                                           NotModelledBit{"JSWSTART", true, 1u << 21}),
                         [](const auto &info) { return std::string(info.param.name); });
