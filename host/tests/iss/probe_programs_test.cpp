// Probe programs of our own, written from the reference manual and built for the ARM, run on the
// instruction-set simulator: each drives one peripheral along paths the boat's firmware does not
// take and prints what it reads; the test holds that against what the manual says the part gives.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "iss/cortex_m3.h"
#include "pwm_probe.h"
#include "quadrature.h"
#include "recorders.h"
#include "uart_wire.h"
#include "vchip/chip.h"

#ifdef ORVANEL_PROBES_DIR

namespace {
using vchip::kMs;
using vchip::kUs;

class ProbeRun : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(chip.findings.empty()) << chip.findings.report(); }

    void load(const std::string &name, iss::PowerOn power_on = {}) {
        image = std::make_unique<iss::Image>(
            iss::Image::load(std::string(ORVANEL_PROBES_DIR) + "/probe_" + name + ".elf"));
        core = std::make_unique<iss::CortexM3>(chip, *image, power_on);
        const auto done = image->symbol("probe_done");
        ASSERT_TRUE(done.has_value());
        core->set_breakpoint(done->address & ~1u);
    }

    // Runs until the probe ends, or `until` with it still going, then reads its lines.
    void run(vchip::Time until) {
        const iss::RunResult r = core->run_until(until);
        parse();
        ASSERT_EQ(r.reason, iss::StopReason::Breakpoint) << r.report << "\n" << printed();
    }
    // Runs until the probe has printed `text`, then `after` more.
    void run_past(const std::string &text, vchip::Time after) {
        while (printed().find(text) == std::string::npos) {
            const iss::RunResult r = core->run_until(chip.now() + 100 * kUs);
            ASSERT_EQ(r.reason, iss::StopReason::ReachedTime) << r.report << "\n" << printed();
            ASSERT_LT(chip.now(), 200 * kMs) << text << " never printed:\n" << printed();
        }
        const iss::RunResult r = core->run_until(chip.now() + after);
        ASSERT_EQ(r.reason, iss::StopReason::ReachedTime) << r.report << "\n" << printed();
    }

    std::string printed() const { return uart_wire::text_of(sent.frames); }

    void parse() {
        std::istringstream in(printed());
        std::string l;
        while (std::getline(in, l)) {
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            const auto eq = l.find('=');
            if (eq != std::string::npos)
                values[l.substr(0, eq)] = l.substr(eq + 1);
        }
    }
    uint32_t value(const std::string &label) {
        const auto it = values.find(label);
        EXPECT_NE(it, values.end()) << label << " not printed:\n" << printed();
        return it == values.end() ? 0xDEADBEEF : std::stoul(it->second, nullptr, 16);
    }

    vchip::Chip chip;
    UsartRecorder sent{chip.usart1};
    std::unique_ptr<iss::Image> image;
    std::unique_ptr<iss::CortexM3> core;
    std::map<std::string, std::string> values;
};

// BRR = 0x45 on the 8 MHz HSI.
constexpr uint32_t kProbeBaud = 115942;

// Drives a pin with whole frames of any length: start bit, `bits` data bits LSB first, one stop.
class FrameDriver {
  public:
    FrameDriver(vchip::Scheduler &scheduler, vchip::Gpio &port, int pin, uint32_t baud)
        : port_(port), pin_(pin), bit_(vchip::kS / baud), next_(scheduler, [this] { due(); }) {
        port.drive(pin, true);
    }
    void send(uint16_t data, unsigned bits, vchip::Time at) {
        changes_.push_back({at, false});
        for (unsigned i = 0; i < bits; ++i)
            changes_.push_back({at + (i + 1) * bit_, ((data >> i) & 1u) != 0});
        changes_.push_back({at + (bits + 1) * bit_, true});
        if (!next_.armed())
            next_.schedule_at(changes_.front().first);
    }

  private:
    void due() {
        port_.drive(pin_, changes_.front().second);
        changes_.pop_front();
        if (!changes_.empty())
            next_.schedule_at(changes_.front().first);
    }
    vchip::Gpio &port_;
    int pin_;
    vchip::Time bit_;
    std::deque<std::pair<vchip::Time, bool>> changes_;
    vchip::Event next_;
};

TEST_F(ProbeRun, UsartPolledReceiveOverrunAndNineBitFramesAsTheManualSays) {
    load("usart");
    FrameDriver peer{chip.scheduler, chip.gpioa, 10, kProbeBaud};
    const vchip::Time bit = vchip::kS / kProbeBaud;
    peer.send(0x41, 8, 2 * kMs);
    peer.send(0x55, 8, 6 * kMs);
    peer.send(0x66, 8, 6 * kMs + 10 * bit);  // straight after: overruns the unread 0x55
    peer.send(0x77, 8, 10 * kMs);
    peer.send(0x1A5, 9, 30 * kMs);
    peer.send(0x141, 9, 40 * kMs);  // 0x41 has two ones: even parity wants bit 8 at 0
    peer.send(0x0C3, 9, 50 * kMs);  // 8 data bits, then the stop bit's slot low
    run(200 * kMs);

    using U = vchip::Usart;
    EXPECT_EQ(value("rx"), 0x41u);
    EXPECT_EQ(value("sr after dr") & U::kRxne, 0u);
    const uint32_t overrun = value("sr overrun");
    EXPECT_EQ(overrun & (U::kOre | U::kRxne), U::kOre | U::kRxne) << std::hex << overrun;
    EXPECT_EQ(value("dr kept"), 0x55u) << "the overrun loses the shift register's byte, not DR";
    EXPECT_EQ(value("sr cleared") & (U::kOre | U::kRxne), 0u);
    EXPECT_EQ(value("rx again"), 0x77u);

    bool nine_bit_seen = false;
    for (const auto &f : sent.frames) {
        if (f.data_bits != 9)
            continue;
        EXPECT_FALSE(nine_bit_seen) << "one 9-bit frame only";
        nine_bit_seen = true;
        EXPECT_EQ(f.data, 0x1A5u);
        EXPECT_EQ(f.stop_half_bits, 4u) << "STOP = 10: two stop bits";
    }
    EXPECT_TRUE(nine_bit_seen) << printed();
    EXPECT_EQ(value("rx 9 bits"), 0x1A5u);
    EXPECT_EQ(value("pe sr") & (U::kPe | U::kRxne), U::kPe | U::kRxne);
    EXPECT_EQ(value("pe dr"), 0x141u) << "the parity bit as received, in bit 8";
    EXPECT_EQ(value("pe cleared sr") & (U::kPe | U::kRxne), 0u);
    EXPECT_EQ(value("fe sr") & (U::kFe | U::kRxne), U::kFe | U::kRxne);
    EXPECT_EQ(value("fe dr"), 0xC3u);
    EXPECT_EQ(value("fe cleared sr") & (U::kFe | U::kRxne), 0u);
    EXPECT_EQ(value("idle sr") & U::kIdle, U::kIdle);
    EXPECT_EQ(value("idle cleared sr") & U::kIdle, 0u);
    EXPECT_EQ(value("tc cleared sr") & U::kTc, 0u);
    EXPECT_NE(printed().find("end\r\n"), std::string::npos);
}

TEST_F(ProbeRun, SysTickPolledCounts24BitsOnHclkAndOnHclkByEight) {
    load("systick");
    run(200 * kMs);
    EXPECT_EQ(value("calib"), vchip::SystemTimer::kCalib);
    EXPECT_EQ(value("load 24 bits"), 0x00FFFFFFu);
    EXPECT_EQ(value("val after write"), 0u);
    EXPECT_EQ(value("ctrl before") & (1u << 16), 0u);
    EXPECT_EQ(value("ctrl wrapped"), 0x10005u) << "COUNTFLAG after the count reached 0";
    EXPECT_EQ(value("ctrl read again"), 0x5u) << "the read cleared COUNTFLAG";
    EXPECT_EQ(value("val within load"), 1u);
    EXPECT_EQ(value("ctrl after val write"), 0x5u) << "writing VAL clears COUNTFLAG";
    EXPECT_EQ(value("val after new load"), 1u) << "LOAD takes effect at the next reload";
    const double hclk = value("hclk"), eighth = value("hclk/8");
    ASSERT_GT(eighth, 0);
    EXPECT_NEAR(hclk / eighth, 8.0, 0.5);
}

TEST_F(ProbeRun, TimersUpdateOnePulsePreemptionEncoderAndInvertedPwmModeTwo) {
    load("timer");
    Quadrature vane{chip.gpioa};
    run_past("encoder ready", kMs);
    vane.turn(8);
    run_past("encoder forward", kMs);
    vane.turn(-3);
    run_past("encoder inverted ready", kMs);
    vane.turn(4);
    run(200 * kMs);

    EXPECT_EQ(value("sr after ug") & 1u, 1u) << "UG with URS = 0 sets UIF";
    EXPECT_EQ(value("sr after ug with urs") & 1u, 0u) << "with URS = 1 it does not";
    // 100 us of SysTick and the few instructions around it; PSC not loaded would count 800.
    EXPECT_NEAR(value("counted in 100 us"), 104.0, 4.0) << "UG loaded PSC = 7";
    EXPECT_EQ(value("sr with udis") & 1u, 0u) << "UDIS: the overflow updates nothing";
    EXPECT_EQ(value("sr after ug with udis") & 1u, 0u);
    EXPECT_EQ(value("cnt after ug with udis"), 0u) << "UG clears the counter all the same";
    EXPECT_EQ(value("cr1 after pulse"), 0x8u) << "OPM: CEN cleared at the update";
    EXPECT_EQ(value("cnt after pulse"), 0u);
    EXPECT_EQ(value("sr after pulse") & 1u, 1u);
    EXPECT_EQ(value("cnt still"), 1u);
    // "2" handler entered, "/" left, same for "3" and ".".
    EXPECT_NE(printed().find("order=32/.\r\n"), std::string::npos) << printed();
    EXPECT_NE(printed().find("order=2/3.\r\n"), std::string::npos) << printed();
    EXPECT_EQ(value("tim1 updates"), 3u) << "one update every third overflow";
    EXPECT_EQ(value("tim1 matches"), 10u);
    // Encoder mode 1: eight forward edges hold four of TI2, each up; three back, two of TI2.
    EXPECT_EQ(value("encoder ready"), 0u);
    EXPECT_EQ(value("encoder forward"), 4u);
    EXPECT_EQ(value("encoder back"), 2u);
    // Mode 3 with CC1P = 1: four forward edges count four down, from 0 to 0xFFFC (ARR 0xFFFF).
    EXPECT_EQ(value("encoder inverted ready"), 0u);
    EXPECT_EQ(value("encoder inverted"), 0xFFFCu);

    EXPECT_EQ(value("forced active"), 1u);
    EXPECT_EQ(value("forced inactive"), 0u);
    const PwmMeasure pwm = measure_pwm(chip, chip.gpiob, 6);
    ASSERT_FALSE(pwm.constant) << "level " << pwm.level;
    EXPECT_EQ(pwm.period, 1000 * kUs);
    EXPECT_EQ(pwm.high, 250 * kUs) << "inactive (high, CC1P) while CNT < CCR1";
}

TEST_F(ProbeRun, AdcCalibrationResetAdonSwstartAndScanAsTheManualSays) {
    load("adc");
    chip.gpioa.set_voltage(0, 1.0);
    chip.gpioa.set_voltage(1, 2.5);
    run(200 * kMs);
    const uint32_t ch0 = static_cast<uint32_t>(1.0 / 3.3 * 4095 + 0.5);
    const uint32_t ch1 = static_cast<uint32_t>(2.5 / 3.3 * 4095 + 0.5);
    EXPECT_EQ(value("power-up eoc"), 0u) << "the ADON that powers up converts nothing";
    EXPECT_EQ(value("rstcal set"), 1u << 3);
    EXPECT_EQ(value("rstcal cleared"), 0u);
    EXPECT_EQ(value("cal done"), 1u) << "CAL cleared by the hardware, ADON kept";
    EXPECT_EQ(value("adon"), ch0);
    EXPECT_EQ(value("sr after dr"), 0u) << "reading DR clears EOC";
    EXPECT_EQ(value("swstart off"), 0u) << "setting EXTTRIG alone starts nothing";
    EXPECT_EQ(value("swstart"), ch1);
    EXPECT_EQ(value("swstart cleared"), 0u) << "SWSTART is cleared as the conversion starts";
    EXPECT_EQ(value("scan"), ch0) << "DR holds the sequence's last channel";
    EXPECT_EQ(value("scan reversed"), ch1);
    EXPECT_EQ(value("left aligned"), ch1 << 4);
    EXPECT_EQ(value("eoc written 0"), 0u);
}

TEST_F(ProbeRun, SpiSlaveManagementInEitherOrderSsoeSixteenBitsAndOverrun) {
    load("spi");
    SpiRecorder frames{chip.spi1};
    run(200 * kMs);
    using S = vchip::Spi;
    EXPECT_EQ(value("ssm first cr1"), 0x37Cu);
    EXPECT_EQ(value("ssm first sr") & 0x20u, 0u) << "no MODF";
    EXPECT_EQ(value("ssoe cr1"), 0x7Cu);
    EXPECT_EQ(value("ssoe nss"), 0u) << "NSS driven low while the master is on";
    ASSERT_GE(frames.frames.size(), 3u);
    EXPECT_EQ(frames.frames[0].mosi, 0xA55Au);
    EXPECT_TRUE(frames.frames[0].format.sixteen_bit);
    EXPECT_EQ(frames.frames[2].mosi, 0x5678u);
    EXPECT_EQ(value("ovr sr") & S::kOvr, S::kOvr);
    EXPECT_EQ(value("ovr cleared sr") & S::kOvr, 0u) << printed();
}

// MSTR written before SSM and SSI, with SPE still off: the manual has MSTR and SPE "remain set only
// if the NSS pin is connected to a high-level signal" (RM0008 25.3.3), and a mode fault needs the
// SPI on to act (25.3.10).
TEST_F(ProbeRun, SpiMasterBitBeforeSoftwareSlaveManagementHoldsWithTheSpiOff) {
    load("spi");
    run(200 * kMs);
    EXPECT_EQ(value("mstr first cr1"), 0x37Cu);
    EXPECT_EQ(value("mstr first sr") & vchip::Spi::kModf, 0u);
}

TEST_F(ProbeRun, GpioOpenDrainFollowsThePullAndInputsTheirInternalPull) {
    load("gpio");
    chip.gpiob.set_board_pull(0, true);
    run(200 * kMs);
    EXPECT_EQ(value("od released"), 1u);
    EXPECT_EQ(value("od low"), 0u);
    EXPECT_EQ(value("od released again"), 1u);
    EXPECT_EQ(value("pull up"), 1u);
    EXPECT_EQ(value("pull down"), 0u);
    EXPECT_EQ(value("odr"), 1u);
}

// Refreshed every 5 ms, a 25 ms watchdog keeps the chip alive for the 100 ms the probe refreshes
// it; left alone, it resets the chip 25 ms after the last refresh, and the program starts again
// from its reset vector to find IWDGRSTF in RCC_CSR (RM0008 19.3.1, 7.3.10).
TEST_F(ProbeRun, WatchdogKeptAliveByRefreshesResetsTheChipWhenTheyStop) {
    load("iwdg");
    vchip::Time last_refresh = 0, first_after_reset = 0;
    core->observe_accesses([&](const iss::BusAccess &a, uint64_t) {
        if (chip.system_resets() == 0) {
            if (a.write && a.address == vchip::Iwdg::kBase && a.value == vchip::Iwdg::kKeyReload)
                last_refresh = a.time;
        } else if (first_after_reset == 0) {
            first_after_reset = a.time;
        }
    });
    run(300 * kMs);
    using R = vchip::Rcc;
    EXPECT_EQ(chip.system_resets(), 1u);
    EXPECT_EQ(value("csr at power-on"), uint32_t{R::kPinrstf | R::kPorrstf});
    EXPECT_EQ(value("rlr locked"), 0xFFFu) << "RLR takes no write before 0x5555";
    EXPECT_EQ(value("dbgmcu cr"), vchip::Dbgmcu::kDbgIwdgStop);
    EXPECT_EQ(value("sr updating"), vchip::Iwdg::kPvu | vchip::Iwdg::kRvu);
    EXPECT_EQ(value("sr settled"), 0u);
    EXPECT_EQ(value("update polled"), 1u) << "the update takes some LSI cycles, not none";
    EXPECT_EQ(value("pr"), 1u);
    EXPECT_EQ(value("rlr"), 124u);
    EXPECT_NE(printed().find("refreshed\r\n"), std::string::npos) << printed();
    EXPECT_GE(last_refresh, 100 * kMs) << "the refreshes kept it alive";
    EXPECT_EQ(value("csr after the reset"), uint32_t{R::kIwdgrstf}) << "RMVF cleared the others";
    EXPECT_EQ(value("csr cleared"), 0u);
    ASSERT_GT(first_after_reset, last_refresh);
    // 125 ticks of 8 LSI periods at 40 kHz; the start-up's first access comes a few us after.
    EXPECT_NEAR(vchip::to_seconds(first_after_reset - last_refresh), 25e-3, 50e-6);
}

// Flash changes only through the FPEC (PM0075): a plain store is ignored and reported; unlocked,
// PG programs a half-word in the datasheet's 52.5 us and a page erases in 40 ms, with BSY, EOP and
// PGERR as the manual has them; a wrong key locks the FPEC until reset, and is reported.
TEST_F(ProbeRun, FlashChangesOnlyThroughTheFpecsUnlockProgramAndErase) {
    load("flash");
    run(500 * kMs);
    using F = vchip::Flash;
    EXPECT_EQ(value("plain store"), 0xFFFFu) << "a store without PG leaves flash erased";
    EXPECT_EQ(value("cr at reset"), uint32_t{F::kLock});
    EXPECT_EQ(value("cr unlocked"), 0u);
    EXPECT_EQ(value("sr programming"), uint32_t{F::kBsy});
    EXPECT_NEAR(value("program cycles"), 52.5e-6 * 8e6, 16) << "tprog at the 8 MHz HSI";
    EXPECT_EQ(value("sr programmed"), uint32_t{F::kEop});
    EXPECT_EQ(value("programmed"), 0x1234u);
    EXPECT_EQ(value("sr not erased"), uint32_t{F::kPgerr});
    EXPECT_EQ(value("kept"), 0x1234u);
    EXPECT_EQ(value("zeroed"), 0u);
    EXPECT_EQ(value("next half-word"), 0xABCDu);
    EXPECT_EQ(value("sr after zero"), uint32_t{F::kEop}) << "0x0000 sets no PGERR";
    EXPECT_EQ(value("cr erasing"), uint32_t{F::kPer | F::kStrt});
    EXPECT_EQ(value("erase ms"), 40u);
    EXPECT_EQ(value("cr erased"), uint32_t{F::kPer}) << "STRT clears with BSY";
    EXPECT_EQ(value("erased"), 0xFFFFFFFFu);
    EXPECT_EQ(value("cr locked"), uint32_t{F::kLock});
    EXPECT_EQ(value("cr after a wrong key"), uint32_t{F::kLock}) << "locked until reset";
    const auto &found = chip.findings.all();
    ASSERT_EQ(found.size(), 2u) << chip.findings.report();
    EXPECT_EQ(found[0].kind, vchip::FindingKind::FlashWrite);
    EXPECT_EQ(found[0].address, 0x0801FC00u);
    EXPECT_NE(found[0].detail.find("PG clear"), std::string::npos) << found[0].detail;
    EXPECT_EQ(found[1].kind, vchip::FindingKind::FlashWrite);
    EXPECT_NE(found[1].detail.find("0x11111111"), std::string::npos) << found[1].detail;
    chip.findings = {};
}

// .data and a function linked into SRAM with no load address in flash: a flasher would leave
// them out, so the loader does too, and says so, naming their sections. The global reads what
// SRAM powered on with, zeros or the seed's pattern, not its initial value.
TEST_F(ProbeRun, SegmentsLoadedIntoSramAreNotThereAtResetAndAreWarnedOf) {
    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random SRAM" : "zeroed SRAM");
        values.clear();
        sent.frames.clear();
        load("sram", iss::PowerOn{random, 7, true});
        ASSERT_EQ(core->load_warnings().size(), 1u);
        const std::string &w = core->load_warnings()[0];
        EXPECT_NE(w.find("8 bytes at 0x20000000 (.data, .ramcode)"), std::string::npos) << w;
        const uint32_t power_on = core->read_word(0x20000000);
        EXPECT_EQ(power_on == 0, !random);
        run(200 * kMs);
        EXPECT_EQ(value("initialised"), power_on) << "not the 0x12345678 of the file";
    }
}

}  // namespace

#else

TEST(ProbeRun, NeedsTheProbes) {
    GTEST_SKIP() << "the probe programs were not built (no cross toolchain)";
}

#endif
