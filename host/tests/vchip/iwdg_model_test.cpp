// The independent watchdog (RM0008 19): its time-out from the prescaler, the reload value and the
// LSI's frequency; the key register's protection of PR and RLR; the update flags; the system reset
// it makes, with IWDGRSTF; and the debug freeze bit.
#include <gtest/gtest.h>

#include <ostream>

#include "vchip/chip.h"

namespace {

using vchip::Iwdg;
using vchip::kMs;
using vchip::kUs;
using vchip::Rcc;
using vchip::Time;

constexpr uint32_t kKr = Iwdg::kBase + Iwdg::KR, kPr = Iwdg::kBase + Iwdg::PR,
                   kRlr = Iwdg::kBase + Iwdg::RLR, kSr = Iwdg::kBase + Iwdg::SR;
// RCC_CSR, which holds the reset flags, and its RMVF bit, which clears them when written as 1.
constexpr uint32_t kCsr = 0x40021024, kRmvf = 1u << 24;

class IwdgTest : public testing::Test {
  protected:
    void write(uint32_t address, uint32_t value) { chip.bus.write(address, 4, value); }
    uint32_t read(uint32_t address) { return chip.bus.read(address, 4); }
    // PR and RLR set and in force, the watchdog then started and reloaded: from `t0`.
    Time arm(uint32_t pr, uint32_t rlr) {
        write(kKr, Iwdg::kKeyAccess);
        write(kPr, pr);
        write(kRlr, rlr);
        // PR and RLR take five LSI cycles to come into force, 125 us at 40 kHz. A reload before
        // that would not count from the new values.
        chip.advance(kMs);  // past the update
        write(kKr, Iwdg::kKeyStart);
        // The start key loads 0xFFF whatever RLR holds, so only this reload makes the count begin
        // at `rlr`, and the time returned is the one the time-out runs from.
        write(kKr, Iwdg::kKeyReload);
        return chip.now();
    }
    vchip::Chip chip;
};

// The time-out is (rlr + 1) * (4 << pr) / lsi_hz, with PR = 7 taken as 6. For 60000 Hz, PR 4 and
// RLR 99 that is 100 * 64 / 60000, about 106.7 ms.
struct Timeout {
    uint32_t lsi_hz, pr, rlr;
    double seconds;  // RM0008 table 96 at 40 kHz; the others by its formula
};

// GoogleTest prints a failing parameter through this operator; without it the case would show as
// raw bytes.
std::ostream &operator<<(std::ostream &os, const Timeout &t) {
    return os << t.lsi_hz << " Hz, PR " << t.pr << ", RLR " << t.rlr;
}

class IwdgTimeout : public IwdgTest, public testing::WithParamInterface<Timeout> {};

TEST_P(IwdgTimeout, ResetsTheChipWhenTheCountRunsOut) {
    const Timeout &c = GetParam();
    chip.iwdg.set_lsi_hz(c.lsi_hz);
    const Time t0 = arm(c.pr, c.rlr);
    // The 0.5 rounds to the nearest unit of Time, since seconds such as 0.1e-3 have no exact
    // binary value and the cast truncates.
    const Time due = t0 + static_cast<Time>(c.seconds * vchip::kS + 0.5);
    chip.scheduler.advance_to(due - kUs);
    EXPECT_EQ(chip.system_resets(), 0u) << "reset before its time";
    chip.scheduler.advance_to(due + kUs);
    EXPECT_EQ(chip.system_resets(), 1u) << "no reset at its time";
    // take_reset() consumes the report of a reset, whereas system_resets() keeps counting them.
    EXPECT_TRUE(chip.take_reset());
    EXPECT_FALSE(chip.take_reset()) << "told once";
}

INSTANTIATE_TEST_SUITE_P(
    Rm0008, IwdgTimeout,
    testing::Values(Timeout{40000, 0, 0, 0.1e-3}, Timeout{40000, 0, 0xFFF, 409.6e-3},
                    Timeout{40000, 3, 0xFFF, 3276.8e-3}, Timeout{40000, 6, 0xFFF, 26214.4e-3},
                    Timeout{40000, 7, 0xFFF, 26214.4e-3},  // PR = 7 divides by 256 as 6 does
                    Timeout{30000, 0, 0xFFF, 4096 * 4 / 30000.0},
                    Timeout{60000, 4, 99, 100 * 64 / 60000.0}));

TEST_F(IwdgTest, RefreshesPutTheResetOffAndTheStartCountsFromItsResetValue) {
    // RLR 9 gives ten counts of 4 / 40000 s, which is 1 ms.
    write(kKr, Iwdg::kKeyAccess);
    write(kRlr, 9);  // 1 ms at /4
    chip.advance(kMs);
    write(kKr, Iwdg::kKeyStart);  // from 0xFFF: 409.6 ms, not RLR's 1 ms
    chip.advance(400 * kMs);
    EXPECT_EQ(chip.system_resets(), 0u);
    // Only 9.6 ms of the first count are left here and the loop lasts 90 ms, so the chip survives
    // it only if each reload works.
    for (int n = 0; n < 100; ++n) {
        write(kKr, Iwdg::kKeyReload);
        chip.advance(900 * kUs);
    }
    EXPECT_EQ(chip.system_resets(), 0u) << "refreshed every 0.9 ms, a 1 ms watchdog holds off";
    // The last reload is now 1.1 ms old, past the 1 ms time-out.
    chip.advance(200 * kUs);
    EXPECT_EQ(chip.system_resets(), 1u);
}

TEST_F(IwdgTest, PrescalerAndReloadTakeWritesOnlyAfterTheAccessKeyAndUpdateOverFiveLsiCycles) {
    write(kPr, 5);
    write(kRlr, 7);
    EXPECT_EQ(read(kPr), 0u) << "protected at reset";
    EXPECT_EQ(read(kRlr), 0xFFFu);
    EXPECT_EQ(read(kSr), 0u);

    write(kKr, Iwdg::kKeyAccess);
    write(kPr, 5);
    // Bit 12 is dropped, so 0x1007 reads back as 7 once the update is done.
    write(kRlr, 0x1007);  // 12 bits
    EXPECT_EQ(read(kSr), Iwdg::kPvu | Iwdg::kRvu);
    write(kRlr, 3);  // RVU set: refused
    EXPECT_EQ(read(kPr), 0u) << "the old value until the update is done";
    // One cycle at 40 kHz is 25 us, so the update ends at 125 us; the flags are read at 124 us and
    // again at 126 us.
    chip.advance(5 * 25 * kUs - kUs);
    EXPECT_EQ(read(kSr), Iwdg::kPvu | Iwdg::kRvu);
    chip.advance(2 * kUs);
    EXPECT_EQ(read(kSr), 0u) << "five cycles of 40 kHz";
    EXPECT_EQ(read(kPr), 5u);
    EXPECT_EQ(read(kRlr), 7u);

    write(kKr, Iwdg::kKeyReload);  // any other key protects them again
    write(kRlr, 100);
    // Well past an update, so a write that had been accepted would show in RLR by now.
    chip.advance(kMs);
    EXPECT_EQ(read(kRlr), 7u);
    EXPECT_EQ(read(kKr), 0u) << "KR is write-only";
}

TEST_F(IwdgTest, ItsResetSetsIwdgrstfAndPutsThePeripheralsBackKeepingTheDebugUnit) {
    write(0x40021018, (1u << 2) | (1u << 14));  // GPIOA and USART1 clocks
    write(0x40010800, 0x33333333);              // GPIOA CRL
    write(vchip::Dbgmcu::kBase + vchip::Dbgmcu::CR, vchip::Dbgmcu::kDbgIwdgStop);
    EXPECT_EQ(read(kCsr), Rcc::kPinrstf | Rcc::kPorrstf);
    // The shortest time-out, 0.1 ms. The 1 ms that follows would hold several of them, so a count
    // of one shows that the reset also stopped the watchdog.
    arm(0, 0);
    chip.advance(kMs);
    EXPECT_EQ(chip.system_resets(), 1u);
    EXPECT_EQ(read(kCsr), Rcc::kPinrstf | Rcc::kPorrstf | Rcc::kIwdgrstf)
        << "the flags before are kept: only a power reset or RMVF clears them";
    EXPECT_EQ(read(0x40021018), 0u) << "clocks gated again";
    // GPIOA needs its clock back before CRL can be read, as the reset gated it.
    write(0x40021018, 1u << 2);
    EXPECT_EQ(read(0x40010800), 0x44444444u);
    EXPECT_EQ(read(vchip::Dbgmcu::kBase + vchip::Dbgmcu::CR), vchip::Dbgmcu::kDbgIwdgStop)
        << "DBGMCU_CR is reset by power-on only";
    EXPECT_FALSE(chip.iwdg.running());
    // Longer than the longest time-out at 40 kHz, about 26.2 s, so a watchdog still running at any
    // setting would have fired.
    chip.advance(30 * vchip::kS);
    EXPECT_EQ(chip.system_resets(), 1u) << "stopped by the reset until started again";
    write(kCsr, kRmvf);
    EXPECT_EQ(read(kCsr), 0u);
}

TEST_F(IwdgTest, AHaltUnderTheDebuggerWithTheFreezeBitClearIsReportedOnce) {
    chip.iwdg.debugger_halted();
    EXPECT_TRUE(chip.findings.empty()) << "not running: nothing to say";
    // The longest time-out, which keeps a reset out of this test.
    arm(6, 0xFFF);
    chip.iwdg.debugger_halted();
    chip.iwdg.debugger_halted();
    ASSERT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
    EXPECT_EQ(chip.findings.all()[0].kind, vchip::FindingKind::NotModelled);
    EXPECT_NE(chip.findings.all()[0].detail.find("DBG_IWDG_STOP"), std::string::npos);

    // A second chip, because the first has already made its one report and its silence would prove
    // nothing about the freeze bit.
    vchip::Chip frozen;
    frozen.bus.write(vchip::Dbgmcu::kBase + vchip::Dbgmcu::CR, 4, vchip::Dbgmcu::kDbgIwdgStop);
    frozen.bus.write(kKr, 4, Iwdg::kKeyStart);
    frozen.iwdg.debugger_halted();
    EXPECT_TRUE(frozen.findings.empty()) << frozen.findings.report();
}

}  // namespace
