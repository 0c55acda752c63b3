#include <cstdio>
#include <ostream>
#include <string>

#include "fixture.h"
#include "stm32f10x.h"
using vchip::FindingKind;

TEST_F(VirtualChipTest, GpioWritesNeedThePortClock) {
    GPIOA->ODR = 0x1;
    ASSERT_EQ(chip.findings.all().size(), 1u);
    EXPECT_EQ(chip.findings.all()[0].kind, FindingKind::UnclockedWrite);
    EXPECT_EQ(chip.gpioa.odr(), 0u);
    RCC->APB2ENR |= 0x4;
    GPIOA->ODR = 0x1;
    EXPECT_EQ(chip.gpioa.odr(), 1u);
    chip.findings = {};
}

// A firmware erring on every pass keeps the first findings and counts the rest, so a long run's
// memory stays flat.
TEST_F(VirtualChipTest, FindingsPastTheFirstHundredAreOnlyCounted) {
    const size_t writes = 2 * vchip::Findings::kKept + 7;
    for (size_t k = 0; k < writes; ++k)
        GPIOA->ODR = static_cast<uint32_t>(k);
    ASSERT_EQ(chip.findings.all().size(), vchip::Findings::kKept);
    EXPECT_EQ(chip.findings.not_kept(), writes - vchip::Findings::kKept);
    const std::string report = chip.findings.report();
    EXPECT_NE(report.find("and " + std::to_string(writes - vchip::Findings::kKept) +
                          " more after these\n"),
              std::string::npos)
        << report;
    chip.findings = {};
}

// The first findings of each class are kept apart: a storm of rule findings leaves the faults
// that come after it in view, and the other way round.
TEST_F(VirtualChipTest, EachClassOfFindingsKeepsItsOwnFirstHundred) {
    RCC->APB1ENR |= 0x1;  // TIM2
    const size_t storm = vchip::Findings::kKept + 20;
    for (size_t k = 0; k < storm; ++k)
        chip.bus.write(0x4000002C, 4, 100);  // TIM2 ARR, a word: a rule finding
    for (size_t k = 0; k < storm; ++k)
        GPIOB->ODR = 1;  // port B unclocked: a fault
    using vchip::FindingClass;
    EXPECT_EQ(chip.findings.all().size(), 2 * vchip::Findings::kKept);
    EXPECT_EQ(chip.findings.not_kept(FindingClass::Rule), storm - vchip::Findings::kKept);
    EXPECT_EQ(chip.findings.not_kept(FindingClass::Fault), storm - vchip::Findings::kKept);
    const std::string faults = chip.findings.report(FindingClass::Fault);
    EXPECT_EQ(faults.find("declared width"), std::string::npos) << faults;
    EXPECT_NE(faults.find("write to an unclocked peripheral at 0x40010C0C"), std::string::npos);
    EXPECT_NE(faults.find("and 20 more after these\n"), std::string::npos) << faults;
    const std::string rules = chip.findings.report(FindingClass::Rule);
    EXPECT_NE(rules.find("not the register's declared width at 0x4000002C (32-bit): TIM2 +0x2C"),
              std::string::npos)
        << rules;
    EXPECT_EQ(rules.find("unclocked"), std::string::npos) << rules;
    chip.findings = {};
}

// What each peripheral's registers do at each width: RM0008 lets TIM, USART and SPI registers
// be read and written by half-words or words, and GPIO, RCC, ADC and FLASH by words only.
struct WidthCase {
    const char *name;
    uint32_t address;
    unsigned width;
    uint32_t written;
    uint32_t read_back;  // at the same width
    uint16_t half_read;  // at 16 bits, where the register is a half-word one
    const char *kind;    // "" none, "fault", "rule"
};

void PrintTo(const WidthCase &c, std::ostream *os) {
    *os << c.name;
}

class AccessWidth : public VirtualChipTest, public testing::WithParamInterface<WidthCase> {};

TEST_P(AccessWidth, SiliconTakesItOrItIsAFault) {
    const WidthCase &c = GetParam();
    RCC->APB1ENR |= 0x4001;  // TIM2, SPI2
    RCC->APB2ENR |= 0x5C04;  // port A, ADC2, TIM1, SPI1, USART1
    chip.bus.write(c.address, c.width, c.written);
    EXPECT_EQ(chip.bus.read(c.address, c.width), c.read_back);
    const std::string kind = c.kind;
    ASSERT_EQ(chip.findings.all().size(), kind.empty() ? 0u : 2u) << chip.findings.report();
    for (const vchip::Finding &f : chip.findings.all()) {
        EXPECT_EQ(f.kind, kind == "rule" ? FindingKind::DeclaredWidth : FindingKind::WrongWidth);
        EXPECT_EQ(f.address, c.address);
    }
    chip.findings = {};
    if (c.half_read != 0) {
        EXPECT_EQ(chip.bus.read(c.address, 2), c.half_read);
        EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, AccessWidth,
    testing::Values(
        // A word: the register's half, the upper half reading 0 and ignored on write.
        WidthCase{"Tim2ArrWord", 0x4000002C, 4, 0xABCD1234, 0x1234, 0x1234, "rule"},
        WidthCase{"Tim1PscWord", 0x40012C28, 4, 0xFFFF0007, 0x0007, 0x0007, "rule"},
        WidthCase{"Usart1BrrWord", 0x40013808, 4, 0x55550271, 0x0271, 0x0271, "rule"},
        WidthCase{"Spi1CrcprWord", 0x40013010, 4, 0x80010011, 0x0011, 0x0011, "rule"},
        WidthCase{"Spi2CrcprWord", 0x40003810, 4, 0x00FF0021, 0x0021, 0x0021, "rule"},
        WidthCase{"Tim2ArrHalf", 0x4000002C, 2, 0x4321, 0x4321, 0x4321, ""},
        // Bytes the manual does not list for them.
        WidthCase{"Tim2ArrByte", 0x4000002C, 1, 0x12, 0x12, 0, "fault"},
        WidthCase{"Usart1BrrByte", 0x40013808, 1, 0x34, 0x34, 0, "fault"},
        // Word registers: words only.
        WidthCase{"GpioaOdrWord", 0x4001080C, 4, 0x0000A5A5, 0x0000A5A5, 0, ""},
        WidthCase{"GpioaOdrHalf", 0x4001080C, 2, 0x00A5, 0x00A5, 0, "fault"},
        WidthCase{"Adc2Smpr2Half", 0x40012810, 2, 0x0007, 0x0007, 0, "fault"},
        WidthCase{"RccCirByte", 0x40021008, 1, 0x00, 0x00, 0, "fault"},
        WidthCase{"FlashAcrHalf", 0x40022000, 2, 0x0030, 0x0030, 0, "fault"},
        // The core's: IPR bytes as the ARMv7-M ARM gives them.
        WidthCase{"NvicIprByte", 0xE000E400, 1, 0xF0, 0xF0, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The bus remembers what it admitted, so a repeat must still meet every change of the gating and
// the mapping, and an access with a finding must record it again each time.
namespace {
class OpenAndShutGate : public vchip::ClockGating {
  public:
    bool clocked(vchip::ClockGate) const override { return on_; }
    bool held_in_reset(vchip::ClockGate) const override { return in_reset_; }
    void set(bool on, bool in_reset) {
        on_ = on;
        in_reset_ = in_reset;
        gating_changed();
    }

  private:
    bool on_ = true, in_reset_ = false;
};

// Half-word registers every four bytes over the whole page; it notes what reaches it.
class NotingRegisters : public vchip::Peripheral {
  public:
    explicit NotingRegisters(uint32_t answer) : answer_(answer) {}
    const char *name() const override { return "REGS"; }
    uint8_t register_widths(uint32_t offset) const override {
        return vchip::half_word_every_four(offset, 0x3FC);
    }
    uint32_t read(uint32_t offset, unsigned width) override {
        ++reads;
        last_width = width;
        return answer_ + offset;
    }
    void write(uint32_t, unsigned width, uint32_t value) override {
        ++writes;
        last_width = width;
        written = value;
    }
    unsigned reads = 0, writes = 0, last_width = 0;
    uint32_t written = 0;

  private:
    uint32_t answer_;
};
}  // namespace

class BusRepeats : public testing::TestWithParam<uint32_t> {
  protected:
    static constexpr unsigned kRepeats = 3;
    vchip::Scheduler scheduler;
    vchip::Findings findings;
    vchip::Bus bus{scheduler, findings};
    OpenAndShutGate gate;
    NotingRegisters first{0x1000}, second{0x2000};
    const uint32_t page = 0x40004000;

    void SetUp() override {
        bus.set_clock_gating(&gate);
        bus.map(page, 0x400, first);
    }
    // Reads `kRepeats` times; the answers must agree.
    uint32_t read(uint32_t address, unsigned width) {
        const uint32_t value = bus.read(address, width);
        for (unsigned k = 1; k < kRepeats; ++k)
            EXPECT_EQ(bus.read(address, width), value);
        return value;
    }
    void write(uint32_t address, unsigned width, uint32_t value) {
        for (unsigned k = 0; k < kRepeats; ++k)
            bus.write(address, width, value);
    }
    size_t found(FindingKind kind) const {
        size_t n = 0;
        for (const vchip::Finding &f : findings.all())
            n += f.kind == kind;
        return n;
    }
};

// Within the words the bus keeps its answers for, and past them.
TEST_P(BusRepeats, EachAccessMeetsTheGatingAsItStandsThen) {
    const uint32_t address = page + GetParam();
    EXPECT_EQ(read(address, 2), 0x1000 + GetParam());
    EXPECT_EQ(first.reads, kRepeats);
    gate.set(false, false);
    EXPECT_EQ(read(address, 2), 0u);
    write(address, 2, 5);
    EXPECT_EQ(first.reads, kRepeats);
    EXPECT_EQ(first.writes, 0u);
    EXPECT_EQ(found(FindingKind::UnclockedRead), kRepeats);
    EXPECT_EQ(found(FindingKind::UnclockedWrite), kRepeats);
    gate.set(true, true);  // held in reset: writes are lost, reads go on
    write(address, 2, 6);
    EXPECT_EQ(first.writes, 0u);
    EXPECT_EQ(read(address, 2), 0x1000 + GetParam());
    gate.set(true, false);
    write(address, 2, 7);
    EXPECT_EQ(first.writes, kRepeats);
    EXPECT_EQ(first.written, 7u);
    EXPECT_EQ(findings.all().size(), 2 * kRepeats);
}

TEST_P(BusRepeats, FindingsOfAWidthAreRecordedEveryTime) {
    const uint32_t address = page + GetParam();
    write(address, 2, 0x1234);  // clean ones first, at the same register
    EXPECT_TRUE(findings.empty());
    write(address, 4, 0xABCD5678);  // a word on a half-word register: the half
    EXPECT_EQ(first.last_width, 2u);
    EXPECT_EQ(first.written, 0x5678u);
    EXPECT_EQ(found(FindingKind::DeclaredWidth), kRepeats);
    EXPECT_EQ(read(address, 1), (0x1000 + GetParam()) & 0xFF);  // a byte: refused, seen as a byte
    EXPECT_EQ(first.last_width, 1u);
    EXPECT_EQ(found(FindingKind::WrongWidth), kRepeats);
    EXPECT_EQ(read(address, 3), 0u);  // no such access: the model never sees it
    EXPECT_EQ(found(FindingKind::WrongWidth), 2 * kRepeats);
    EXPECT_EQ(read(address, 2), 0x1000 + GetParam());
    EXPECT_EQ(findings.all().size(), 3 * kRepeats);
    EXPECT_EQ(first.reads, 2 * kRepeats);
}

TEST_P(BusRepeats, ARemappedPageReachesItsNewModel) {
    const uint32_t address = page + GetParam();
    EXPECT_EQ(read(address, 2), 0x1000 + GetParam());
    bus.map(page, 0x400, second);
    EXPECT_EQ(read(address, 2), 0x2000 + GetParam());
    write(address, 2, 9);
    EXPECT_EQ(first.writes, 0u);
    EXPECT_EQ(second.writes, kRepeats);
    EXPECT_EQ(read(address + 2, 2), 0u);  // off the registers' starts: none there
    EXPECT_EQ(found(FindingKind::NoRegister), kRepeats);
}

INSTANTIATE_TEST_SUITE_P(Offsets, BusRepeats, testing::Values(0x0u, 0x7Cu, 0x80u, 0x3FCu),
                         [](const auto &info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "At0x%03X", info.param);
                             return std::string(name);
                         });

// The same through the RCC's own bits, on the chip.
TEST_F(VirtualChipTest, RepeatedAccessesFollowTheRccGateAndResetBits) {
    RCC->APB2ENR |= 0x4;  // port A
    for (uint32_t k = 0; k < 3; ++k)
        GPIOA->ODR = 1 + k;
    EXPECT_EQ(chip.gpioa.odr(), 3u);
    RCC->APB2RSTR |= 0x4;  // held in reset: at its reset value, and writes lost
    for (int k = 0; k < 3; ++k) {
        GPIOA->ODR = 7;
        EXPECT_EQ(GPIOA->ODR, 0u);
    }
    RCC->APB2RSTR &= ~0x4u;
    GPIOA->ODR = 5;
    EXPECT_EQ(chip.gpioa.odr(), 5u);
    EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();
    RCC->APB2ENR &= ~0x4u;
    for (int k = 0; k < 3; ++k) {
        GPIOA->ODR = 6;
        EXPECT_EQ(GPIOA->ODR, 0u);
    }
    EXPECT_EQ(chip.gpioa.odr(), 5u);
    EXPECT_EQ(chip.findings.all().size(), 6u);
    RCC->APB2ENR |= 0x4;
    EXPECT_EQ(GPIOA->ODR, 5u);
    EXPECT_EQ(chip.findings.all().size(), 6u);
    chip.findings = {};
}
