// The system timer through the bus, with no core between: its 24-bit count down and reload, the
// flag a read clears, its two clock sources and what it answers to a poll.
#include "clock_72mhz.h"
#include "fixture.h"

using vchip::FindingKind;
using vchip::kNever;
using vchip::SystemTimer;
using vchip::Time;

namespace {
constexpr uint32_t kCtrl = SystemTimer::kBase + SystemTimer::CTRL;
constexpr uint32_t kLoad = SystemTimer::kBase + SystemTimer::LOAD;
constexpr uint32_t kVal = SystemTimer::kBase + SystemTimer::VAL;
constexpr uint32_t kCalib = SystemTimer::kBase + SystemTimer::CALIB;
constexpr uint32_t kEnable = SystemTimer::kEnable, kCore = SystemTimer::kClkSource;
constexpr uint32_t kCountFlag = SystemTimer::kCountFlag;

class SysTickTest : public VirtualChipTest {
  protected:
    uint32_t read(uint32_t address) { return chip.bus.read(address, 4); }
    void write(uint32_t address, uint32_t value) { chip.bus.write(address, 4, value); }
    // Counting from a cleared VAL on the clock `ctrl` selects, from a whole cycle of it.
    void start(uint32_t load, uint32_t ctrl) {
        write(kLoad, load);
        write(kVal, 0);
        write(kCtrl, ctrl | kEnable);
    }
    Time clocks(uint64_t n) const { return vchip::cycles_to_time(n, chip.systick.clock_hz()); }
};

TEST_F(SysTickTest, CountsDownOneAClockAndReloadsFromZeroOnTheNextClock) {
    start(99, kCore);  // 8 MHz HSI at reset
    ASSERT_EQ(chip.systick.clock_hz(), 8000000u);
    struct Step {
        uint64_t clocks;  // since enabling
        uint32_t val;
        bool flag;  // COUNTFLAG seen by this read of CTRL
    };
    // The first clock loads LOAD, the hundredth reaches 0 from 1: a wrap every LOAD + 1 clocks.
    const Step steps[] = {{0, 0, false},    {1, 99, false}, {2, 98, false},
                          {99, 1, false},   {100, 0, true}, {101, 99, false},
                          {150, 50, false}, {200, 0, true}, {450, 50, true}};
    const Time enabled = chip.now();
    for (const Step &s : steps) {
        SCOPED_TRACE(s.clocks);
        chip.advance(enabled + clocks(s.clocks) - chip.now());
        EXPECT_EQ(read(kVal), s.val);
        EXPECT_EQ(read(kCtrl), (s.flag ? kCountFlag : 0) | kCore | kEnable);
        EXPECT_EQ(read(kCtrl) & kCountFlag, 0u) << "the read that saw it cleared it";
    }
}

TEST_F(SysTickTest, ExternalReferenceIsHclkOverEightAndCalibGivesOneMillisecondAt72MHz) {
    start(0xFFFFFF, 0);
    EXPECT_EQ(chip.systick.clock_hz(), 1000000u) << "8 MHz / 8";
    write(kCtrl, 0);
    clock_at_72mhz();
    const uint32_t calib = read(kCalib);
    EXPECT_EQ(calib, 0x40000000u | 9000u) << "SKEW set, NOREF clear";
    start((calib & 0xFFFFFF) - 1, 0);
    EXPECT_EQ(chip.systick.clock_hz(), 9000000u);
    Time last = chip.bus.next_change(kCtrl);
    for (int ms = 0; ms < 3; ++ms) {
        chip.advance(last - chip.now());
        EXPECT_EQ(read(kCtrl) & kCountFlag, kCountFlag);
        const Time next = chip.bus.next_change(kCtrl);
        EXPECT_EQ(next - last, 1 * vchip::kMs);
        last = next;
    }
}

// HCLK halves halfway: the clocks so far count at the old rate, the rest at the new.
TEST_F(SysTickTest, ClockChangeBillsEachStretchAtItsOwnRate) {
    for (const uint32_t source : {kCore, 0u}) {
        SCOPED_TRACE(source);
        chip.bus.write(0x40021004, 4, 0);  // RCC CFGR: HCLK = SYSCLK
        start(0xFFFFFF, source);
        chip.advance(clocks(1000));
        chip.bus.write(0x40021004, 4, 0x80);  // HPRE: HCLK = SYSCLK / 2
        chip.advance(clocks(1000));
        EXPECT_EQ(read(kVal), 0xFFFFFFu - 1999) << "the first clock loaded LOAD";
        write(kCtrl, 0);
    }
}

TEST_F(SysTickTest, RegistersKeepTheirBitsAndAWriteToValClearsItAndTheFlag) {
    write(kLoad, 0xFFFFFFFF);
    EXPECT_EQ(read(kLoad), 0xFFFFFFu) << "24 bits";
    write(kCtrl, 0xFFFFFFFF & ~SystemTimer::kTickInt);
    EXPECT_EQ(read(kCtrl), kCore | kEnable) << "COUNTFLAG is read-only";
    write(kVal, 0x1234);
    EXPECT_EQ(read(kVal), 0u);

    start(9, kCore);
    chip.advance(clocks(15));
    EXPECT_EQ(read(kVal), 5u);
    write(kVal, 0x55);
    EXPECT_EQ(read(kVal), 0u) << "any value written clears it";
    EXPECT_EQ(read(kCtrl) & kCountFlag, 0u) << "and COUNTFLAG with it";
    write(kCalib, 0);
    EXPECT_EQ(read(kCalib), SystemTimer::kCalib) << "read-only";
}

TEST_F(SysTickTest, StopsWhileDisabledAndHoldsAtZeroWithLoadZero) {
    start(99, kCore);
    chip.advance(clocks(31));
    write(kCtrl, kCore);
    chip.advance(clocks(500));
    EXPECT_EQ(read(kVal), 69u);
    EXPECT_EQ(chip.bus.next_change(kCtrl), kNever);
    EXPECT_EQ(chip.bus.next_change(kVal), kNever);
    write(kCtrl, kCore | kEnable);
    chip.advance(clocks(69));
    EXPECT_EQ(read(kCtrl) & kCountFlag, kCountFlag);

    start(0, kCore);
    chip.advance(clocks(1000));
    EXPECT_EQ(read(kVal), 0u);
    EXPECT_EQ(read(kCtrl) & kCountFlag, 0u) << "0 to 0 is no count from 1";
    EXPECT_EQ(chip.bus.next_change(kCtrl), kNever);
}

// A poll of CTRL sleeps until COUNTFLAG sets; VAL moves with every clock.
TEST_F(SysTickTest, NextChangeIsWhenTheFlagSetsOrTheNextClock) {
    start(999, kCore);
    const Time enabled = chip.now();
    EXPECT_EQ(chip.bus.next_change(kCtrl), enabled + clocks(1000));
    EXPECT_EQ(chip.bus.next_change(kVal), enabled + clocks(1));
    chip.advance(clocks(400) + 1);
    EXPECT_EQ(chip.bus.next_change(kCtrl), enabled + clocks(1000));
    EXPECT_EQ(chip.bus.next_change(kVal), enabled + clocks(401));
    EXPECT_EQ(chip.bus.next_change(kLoad), kNever);
    chip.advance(clocks(600));
    EXPECT_EQ(chip.bus.next_change(kCtrl), chip.now()) << "set, not yet read";
    read(kCtrl);
    EXPECT_EQ(chip.bus.next_change(kCtrl), enabled + clocks(2000));
    EXPECT_TRUE(chip.scheduler.next_event_time() == kNever) << "no event per tick, nor per wrap";
}

TEST_F(SysTickTest, ExceptionRequestAndOtherWidthsAreFindings) {
    write(kCtrl, SystemTimer::kTickInt | kEnable);
    chip.bus.read(kCtrl, 2);
    chip.bus.write(kLoad, 1, 5);
    ASSERT_EQ(chip.findings.all().size(), 3u) << chip.findings.report();
    EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::NotModelled);
    EXPECT_EQ(chip.findings.all()[0].address, kCtrl);
    EXPECT_EQ(chip.findings.all()[1].kind, FindingKind::WrongWidth);
    EXPECT_EQ(chip.findings.all()[2].kind, FindingKind::WrongWidth);
    EXPECT_EQ(chip.bus.read(SystemTimer::kBase + 0x20, 4), 0u);
    EXPECT_EQ(chip.findings.all().back().kind, FindingKind::NoRegister);
    chip.findings = {};
}

// SYST_CVR powers on UNKNOWN (ARMv7-M ARM, the SysTick register summary): a start that enables
// the counter without clearing VAL counts its first wrap from there, not from LOAD.
TEST(SysTickPowerOn, AStartThatLeavesValCountsItsFirstWrapFromItsPowerOnValue) {
    vchip::Chip chip(3);
    const uint32_t val = chip.bus.read(kVal, 4);
    ASSERT_GT(val, 8000u);
    chip.bus.write(kLoad, 4, 8000 - 1);  // 1 ms at the 8 MHz HSI, VAL left as it powered on
    chip.bus.write(kCtrl, 4, kEnable | kCore);
    chip.advance(vchip::cycles_to_time(val - 1, 8000000));
    EXPECT_EQ(chip.bus.read(kCtrl, 4) & kCountFlag, 0u) << "the first wrap comes from VAL";
    chip.advance(vchip::cycles_to_time(1, 8000000) + 1);
    EXPECT_EQ(chip.bus.read(kCtrl, 4) & kCountFlag, kCountFlag);
}

}  // namespace
