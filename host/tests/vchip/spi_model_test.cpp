// SPI1 and SPI2 as bus masters, driven through their registers as the firmware would, against
// slaves that listen at the pins or through the device interface.
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "spi_slave.h"
#include "stm32f10x.h"
#include "system_stm32f10x.h"
#include "uart_wire.h"

using vchip::kUs;
using vchip::Time;
using vchip::to_seconds;

namespace {
// Bits as the reference manual numbers them.
constexpr uint16_t kCpha = 1u << 0, kCpol = 1u << 1, kMstr = 1u << 2, kSpe = 1u << 6;
constexpr uint16_t kLsbFirst = 1u << 7, kSsi = 1u << 8, kSsm = 1u << 9;
constexpr uint16_t kRxne = 1u << 0, kTxe = 1u << 1, kModf = 1u << 5, kOvr = 1u << 6;
constexpr uint16_t kBsy = 1u << 7;
constexpr uint16_t br(unsigned divider_log2) {
    return static_cast<uint16_t>((divider_log2 - 1) << 3);
}
constexpr uint16_t kMode3 = kCpol | kCpha;
constexpr double kSck = 281250.0;

class SpiTest : public VirtualChipTest {
  protected:
    void SetUp() override {
        SystemInit();
        RCC->APB2ENR |= 0x4 | 0x8 | 0x1000;  // ports A and B, SPI1
        RCC->APB1ENR |= 0x4000;              // SPI2
        // Chip select push-pull, SCK and MOSI alternate push-pull, MISO floating.
        GPIOA->CRL = (GPIOA->CRL & 0x0000FFFFu) | 0xB4B30000u;  // PA4 to PA7
        GPIOB->CRH = (GPIOB->CRH & 0x0000FFFFu) | 0xB4B30000u;  // PB12 to PB15
        deselect();
    }
    static void select() { GPIOA->BSRR = 1u << (16 + 4); }
    static void deselect() { GPIOA->BSRR = 1u << 4; }
    static void enable(SPI_TypeDef *spi, uint16_t cr1) {
        spi->CR1 = cr1;
        spi->CR1 |= kSpe;
    }
    static uint8_t transfer(SPI_TypeDef *spi, uint8_t out) {
        while ((spi->SR & kTxe) == 0) {
        }
        spi->DR = out;
        while ((spi->SR & kRxne) == 0) {
        }
        return static_cast<uint8_t>(spi->DR);
    }
    static uint16_t sr(SPI_TypeDef *spi) { return spi->SR; }
    // Mode faults are faults of the firmware's: each one a finding, and nothing else.
    void expect_mode_faults(size_t count) {
        EXPECT_EQ(chip.findings.all().size(), count) << chip.findings.report();
        for (const vchip::Finding &f : chip.findings.all())
            EXPECT_EQ(f.kind, vchip::FindingKind::ModeFault) << chip.findings.report();
        chip.findings = {};
    }
    void advance_to(Time t) {
        if (t > chip.now())
            chip.advance(t - chip.now());
    }
};

struct Bus {
    const char *name;
    SPI_TypeDef *(*spi)();
    vchip::Spi vchip::Chip::*model;
    vchip::Gpio vchip::Chip::*port;
    int sck_pin;
    uint16_t br_bits;  // PCLK2 72 MHz / 256 or PCLK1 36 MHz / 128
    friend std::ostream &operator<<(std::ostream &os, const Bus &c) { return os << c.name; }
};

class SpiBusTest : public SpiTest, public ::testing::WithParamInterface<Bus> {};

TEST_P(SpiBusTest, FrameTakesEightClockPeriodsAt281kHz) {
    const Bus &b = GetParam();
    SPI_TypeDef *spi = b.spi();
    uart_wire::PinRecorder sck(chip.scheduler, chip.*b.port, b.sck_pin);
    const SpiRecorder exchanged(chip.*b.model);
    enable(spi, kSsm | kSsi | kMstr | kMode3 | b.br_bits);
    ASSERT_EQ(sck.edges().size(), 1u) << "the clock goes to its idle level, high";
    spi->DR = 0x5A;
    while ((spi->SR & kRxne) == 0) {
    }
    const Time rxne_seen = chip.now();

    const auto &frames = exchanged.frames;
    ASSERT_EQ(frames.size(), 1u);
    const Time start = frames[0].start;
    EXPECT_EQ(frames[0].format.sck_hz, 281250u);
    EXPECT_NEAR(to_seconds(rxne_seen - start), 8 / kSck, 0.1e-6);
    ASSERT_EQ(sck.edges().size(), 17u);
    for (size_t k = 0; k < 16; ++k) {
        const auto &e = sck.edges()[1 + k];
        EXPECT_NEAR(to_seconds(e.time - start), k / (2 * kSck), 1e-11) << k;
        EXPECT_EQ(e.level, k % 2 == 1) << "falls first: idle high, data out on falling edges";
    }
}

INSTANTIATE_TEST_SUITE_P(BothMasters, SpiBusTest,
                         ::testing::Values(Bus{"SPI1", [] { return SPI1; }, &vchip::Chip::spi1,
                                               &vchip::Chip::gpioa, 5, br(8)},
                                           Bus{"SPI2", [] { return SPI2; }, &vchip::Chip::spi2,
                                               &vchip::Chip::gpiob, 13, br(7)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpiTest, StatusFollowsTheFramesAndFlagsAnOverrun) {
    RecordingSlave slave(chip.scheduler, chip.gpioa, 4,
                         [](const SpiTransaction &t) { return 0x11 * int(t.mosi.size()); });
    chip.spi1.attach_device(&slave);
    enable(SPI1, kSsm | kSsi | kMstr | kMode3 | br(8));
    EXPECT_EQ(sr(SPI1), kTxe);
    select();
    SPI1->DR = 0x01;
    const Time first = chip.now();  // the frame starts with the write
    EXPECT_EQ(sr(SPI1), kTxe | kBsy) << "the frame moved into the shifter";
    SPI1->DR = 0x02;
    EXPECT_EQ(sr(SPI1), kBsy) << "the second waits in the transmit buffer";

    const Time frame = static_cast<Time>(8 / kSck * 1e12);
    advance_to(first + frame + 1 * kUs);
    EXPECT_EQ(sr(SPI1), kRxne | kTxe | kBsy);
    advance_to(first + 2 * frame + 1 * kUs);
    EXPECT_EQ(sr(SPI1), kRxne | kTxe | kOvr);
    ASSERT_EQ(spi1_frames.frames.size(), 2u);
    EXPECT_EQ(spi1_frames.frames[0].start, first);
    EXPECT_NEAR(to_seconds(spi1_frames.frames[1].start - first), 8 / kSck, 1e-11) << "no gap";
    EXPECT_EQ(spi1_frames.frames[1].miso, 0x22);

    EXPECT_EQ(static_cast<uint16_t>(SPI1->DR), 0x11) << "the frame not read is kept";
    EXPECT_EQ(sr(SPI1), kTxe | kOvr) << "this read of SR, after DR, clears OVR";
    EXPECT_EQ(sr(SPI1), kTxe);
}

struct FaultCase {
    const char *name;
    uint16_t nss_bits;
    bool nss_pin_high;
    bool fault;
    friend std::ostream &operator<<(std::ostream &os, const FaultCase &c) { return os << c.name; }
};

class ModeFaultTest : public SpiTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ModeFaultTest, MasterLosesTheBusWhenNssReadsLow) {
    const FaultCase &c = GetParam();
    if (!c.nss_pin_high)
        select();  // PA4 is SPI1's NSS input
    enable(SPI1, c.nss_bits | kMstr | kMode3 | br(8));
    EXPECT_EQ((sr(SPI1) & kModf) != 0, c.fault);
    EXPECT_EQ(SPI1->CR1 & (kMstr | kSpe), c.fault ? 0 : kMstr | kSpe);
    SPI1->DR = 0x33;
    chip.advance(100 * kUs);
    EXPECT_EQ(spi1_frames.frames.size(), c.fault ? 0u : 1u);
    expect_mode_faults(c.fault ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Nss, ModeFaultTest,
                         ::testing::Values(FaultCase{"SoftwareLow", kSsm, true, true},
                                           FaultCase{"SoftwareHigh", kSsm | kSsi, false, false},
                                           FaultCase{"PinLow", 0, false, true},
                                           FaultCase{"PinHigh", 0, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpiTest, ModeFaultHoldsMasterOffUntilStatusThenControlAreWritten) {
    enable(SPI1, kMstr | kMode3 | br(8));  // hardware NSS on PA4, high
    select();
    EXPECT_EQ(SPI1->CR1 & (kMstr | kSpe), 0) << "NSS pulled low while master";
    deselect();
    SPI1->CR1 = kMstr | kSpe | kMode3 | br(8);
    EXPECT_EQ(SPI1->CR1 & (kMstr | kSpe), 0) << "locked while MODF stands";
    EXPECT_NE(sr(SPI1) & kModf, 0);
    SPI1->CR1 = kMstr | kSpe | kMode3 | br(8);
    EXPECT_EQ(SPI1->CR1 & (kMstr | kSpe), kMstr | kSpe);
    EXPECT_EQ(sr(SPI1) & kModf, 0);
    expect_mode_faults(1);
}

// A slave that knows nothing but the pins: it samples MOSI and shifts MISO on the edges of SCK
// that its mode gives.
class PinSlave {
  public:
    PinSlave(vchip::Gpio &port, bool cpol, bool cpha, bool lsb_first, uint8_t reply)
        : port_(port), cpol_(cpol), cpha_(cpha), lsb_(lsb_first), reply_(reply) {
        port.watch(4, [this](bool level) {
            selected_ = !level;
            bit_ = 0;
            if (selected_ && !cpha_)
                put();
            if (!selected_)
                port_.release(6);
        });
        port.watch(5, [this](bool level) {
            if (!selected_)
                return;
            const bool leading = level != cpol_;
            if (leading != cpha_) {  // sample edge
                if (port_.level(7))
                    received |= static_cast<uint8_t>(1u << wire_bit(bit_));
                ++bit_;
            } else {
                put();
            }
        });
    }
    uint8_t received = 0;

  private:
    unsigned wire_bit(unsigned i) const { return lsb_ ? i : 7 - i; }
    void put() {
        if (bit_ < 8)
            port_.drive(6, ((reply_ >> wire_bit(bit_)) & 1u) != 0);
    }
    vchip::Gpio &port_;
    bool cpol_, cpha_, lsb_;
    uint8_t reply_;
    bool selected_ = false;
    unsigned bit_ = 0;
};

struct ModeCase {
    const char *name;
    uint16_t mode;
    bool lsb_first;
    friend std::ostream &operator<<(std::ostream &os, const ModeCase &c) { return os << c.name; }
};

class SpiModeTest : public SpiTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SpiModeTest, PinsCarryTheFrameBothWays) {
    const ModeCase &c = GetParam();
    constexpr uint8_t kOut = 0x96, kBack = 0x4D;  // neither reads the same reversed
    PinSlave slave(chip.gpioa, c.mode & kCpol, c.mode & kCpha, c.lsb_first, kBack);
    uart_wire::PinRecorder sck(chip.scheduler, chip.gpioa, 5);
    enable(SPI1, kSsm | kSsi | kMstr | c.mode | (c.lsb_first ? kLsbFirst : 0) | br(8));
    select();
    EXPECT_EQ(transfer(SPI1, kOut), kBack);
    deselect();
    EXPECT_EQ(slave.received, kOut);

    // With CPHA = 0 the first bit is out half a period before the first edge.
    const Time start = spi1_frames.frames.at(0).start;
    std::vector<uart_wire::Edge> edges;
    for (const auto &e : sck.edges()) {
        if (e.time >= start)
            edges.push_back(e);
    }
    ASSERT_EQ(edges.size(), 16u);
    const double first = (c.mode & kCpha) ? 0 : 1 / (2 * kSck);
    EXPECT_NEAR(to_seconds(edges[0].time - start), first, 1e-11);
    EXPECT_NEAR(to_seconds(edges[15].time - start), first + 15 / (2 * kSck), 1e-11);
}

INSTANTIATE_TEST_SUITE_P(Modes, SpiModeTest,
                         ::testing::Values(ModeCase{"Mode0", 0, false},
                                           ModeCase{"Mode1", kCpha, false},
                                           ModeCase{"Mode2", kCpol, false},
                                           ModeCase{"Mode3", kMode3, false},
                                           ModeCase{"Mode3LsbFirst", kMode3, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpiTest, DeviceAnswersWhileSelectedAndMisoFallsToItsPullOtherwise) {
    RecordingSlave slave(chip.scheduler, chip.gpioa, 4, [](const SpiTransaction &t) {
        static constexpr uint8_t kData[] = {0x00, 0x34, 0x12};
        return int{kData[t.mosi.size() - 1]};
    });
    chip.spi1.attach_device(&slave);
    enable(SPI1, kSsm | kSsi | kMstr | kMode3 | br(8));
    select();
    std::vector<uint8_t> got;
    for (const uint8_t out : {0xF2, 0x00, 0x00})
        got.push_back(transfer(SPI1, out));
    deselect();
    EXPECT_EQ(got, (std::vector<uint8_t>{0x00, 0x34, 0x12}));

    for (const bool pull_up : {true, false}) {
        chip.gpioa.set_board_pull(6, pull_up);
        EXPECT_EQ(transfer(SPI1, 0xAB), pull_up ? 0xFF : 0x00);
    }
    ASSERT_EQ(slave.transactions().size(), 1u);
    EXPECT_EQ(slave.transactions()[0].mosi, (std::vector<uint8_t>{0xF2, 0x00, 0x00}));
    EXPECT_EQ(slave.frames_seen(), 5);
    ASSERT_EQ(spi1_frames.frames.size(), 5u);
    EXPECT_EQ(spi1_frames.frames[0].mosi, 0xF2);
    EXPECT_EQ(spi1_frames.frames[4].miso, 0x00);
}

// The frame leaves the chip only through SCK and MOSI pins set up as alternate-function outputs,
// and comes back only through a MISO pin set up as a floating or pulled input; otherwise the
// device sees no clock (or a steady MOSI), the SPI hears what the pin gives, and it is a finding.
struct PinCase {
    const char *name;
    bool spi2;
    int signal;  // 1 SCK, 2 MISO, 3 MOSI: pins after chip select
    uint8_t config;
    bool odr;
    int device_saw;  // -1: no frame at all
    uint8_t received;
    bool finding;
    friend std::ostream &operator<<(std::ostream &os, const PinCase &c) { return os << c.name; }
};
constexpr int kSckPin = 1, kMisoPin = 2, kMosiPin = 3;

class SpiPinTest : public SpiTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(SpiPinTest, SignalsPassOnlyThroughPinsSetUpForThem) {
    const PinCase &c = GetParam();
    GPIO_TypeDef *gpio = c.spi2 ? GPIOB : GPIOA;
    SPI_TypeDef *spi = c.spi2 ? SPI2 : SPI1;
    const int cs = c.spi2 ? 12 : 4, pin = cs + c.signal;
    gpio->BSRR = 1u << cs;  // deselected before the device starts to listen
    RecordingSlave slave(chip.scheduler, c.spi2 ? chip.gpiob : chip.gpioa, cs,
                         [](const SpiTransaction &) { return 0x34; });
    (c.spi2 ? chip.spi2 : chip.spi1).attach_device(&slave);
    Reg32 &cr = pin < 8 ? gpio->CRL : gpio->CRH;
    const unsigned shift = 4 * (pin % 8);
    cr = (cr & ~(0xFu << shift)) | (uint32_t{c.config} << shift);
    gpio->BSRR = c.odr ? 1u << pin : 1u << (16 + pin);
    enable(spi, kSsm | kSsi | kMstr | kMode3 | (c.spi2 ? br(7) : br(8)));
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        gpio->BSRR = 1u << (16 + cs);
        EXPECT_EQ(transfer(spi, 0x96), c.received);
        gpio->BSRR = 1u << cs;
        ASSERT_EQ(slave.transactions().size(), size_t(frame + 1));
        const std::vector<uint8_t> saw = slave.transactions().back().mosi;
        EXPECT_EQ(saw, c.device_saw < 0 ? std::vector<uint8_t>{}
                                        : std::vector<uint8_t>{uint8_t(c.device_saw)});
    }
    if (c.finding) {
        ASSERT_EQ(chip.findings.all().size(), 1u) << "one for the two frames\n"
                                                  << chip.findings.report();
        const vchip::Finding &f = chip.findings.all()[0];
        EXPECT_EQ(f.kind, vchip::FindingKind::PinNotConnected);
        EXPECT_EQ(f.address, (c.spi2 ? 0x40010C00u : 0x40010800u) + (pin < 8 ? 0 : 4));
        const std::string named = std::string("P") + (c.spi2 ? 'B' : 'A') + std::to_string(pin);
        EXPECT_NE(f.detail.find(named), std::string::npos) << f.detail;
        chip.findings = {};
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pins, SpiPinTest,
    ::testing::Values(
        PinCase{"AllSetUp", false, kMisoPin, 0x4, false, 0x96, 0x34, false},
        PinCase{"MisoPulled", false, kMisoPin, 0x8, true, 0x96, 0x34, false},
        PinCase{"SckAlternateOpenDrain", false, kSckPin, 0xF, false, 0x96, 0x34, false},
        PinCase{"SckGeneralOutput", false, kSckPin, 0x3, true, -1, 0x00, true},
        PinCase{"SckInput", false, kSckPin, 0x8, true, -1, 0x00, true},
        PinCase{"MosiGeneralOutputHigh", false, kMosiPin, 0x3, true, 0xFF, 0x34, true},
        PinCase{"MosiGeneralOutputLow", false, kMosiPin, 0x3, false, 0x00, 0x34, true},
        // The Schmitt trigger is off in analog mode: the input reads 0.
        PinCase{"MisoAnalog", false, kMisoPin, 0x0, true, 0x96, 0x00, true},
        // An output drives the line: the SPI hears its level, not the device.
        PinCase{"MisoOutputHigh", false, kMisoPin, 0x3, true, 0x96, 0xFF, true},
        PinCase{"Spi2AllSetUp", true, kMisoPin, 0x4, false, 0x96, 0x34, false},
        PinCase{"Spi2SckGeneralOutput", true, kSckPin, 0x3, false, -1, 0x00, true},
        PinCase{"Spi2MisoAnalog", true, kMisoPin, 0x0, false, 0x96, 0x00, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Set-up orders that drivers use, step by step: a mode fault is looked for only while SPE is
// set (RM0008 25.3.10), so the order of MSTR, SSM and SSI before SPE does not matter.
struct Step {
    enum Op { Cr1Set, Cr1Or, Cr1Clear, Cr2Or, DrWrite, NssLow } op;
    uint16_t value;
};
struct SetUpCase {
    const char *name;
    std::vector<Step> steps;
    bool exchanges;  // a frame written after the set-up reaches RXNE
    friend std::ostream &operator<<(std::ostream &os, const SetUpCase &c) { return os << c.name; }
};

class SpiSetUpTest : public SpiTest, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(SpiSetUpTest, ModeFaultOnlyWhileEnabledGoodOrdersReachRxne) {
    const SetUpCase &c = GetParam();
    bool written = false;
    uint16_t cr1 = 0;  // what the steps write
    for (const Step &step : c.steps) {
        switch (step.op) {
            case Step::Cr1Set:
                SPI1->CR1 = cr1 = step.value;
                break;
            case Step::Cr1Or:
                SPI1->CR1 |= step.value;
                cr1 |= step.value;
                break;
            case Step::Cr1Clear:
                SPI1->CR1 &= static_cast<uint16_t>(~step.value);
                cr1 &= static_cast<uint16_t>(~step.value);
                break;
            case Step::Cr2Or:
                SPI1->CR2 |= step.value;
                break;
            case Step::DrWrite:
                SPI1->DR = static_cast<uint8_t>(step.value);
                EXPECT_EQ(sr(SPI1), 0) << "the frame waits, TXE clear, not busy while disabled";
                written = true;
                break;
            case Step::NssLow:
                select();  // PA4, SPI1's NSS input
                break;
        }
        if (!(cr1 & kSpe)) {
            EXPECT_EQ(sr(SPI1) & kModf, 0) << "no mode fault while disabled";
        }
    }
    if (!written)
        SPI1->DR = 0x5A;
    chip.advance(100 * kUs);
    EXPECT_EQ(spi1_frames.frames.size(), c.exchanges ? 1u : 0u);
    EXPECT_EQ(sr(SPI1), c.exchanges ? kRxne | kTxe : kModf);
    EXPECT_EQ(SPI1->CR1 & (kMstr | kSpe), c.exchanges ? kMstr | kSpe : 0);
    expect_mode_faults(c.exchanges ? 0 : 1);
}

constexpr uint16_t kBase = kMode3 | br(8);
constexpr uint16_t kSsoe = 1u << 2;

INSTANTIATE_TEST_SUITE_P(
    Orders, SpiSetUpTest,
    ::testing::Values(
        SetUpCase{"MstrSsmSsiSpe",
                  {{Step::Cr1Set, kBase | kMstr},
                   {Step::Cr1Or, kSsm},
                   {Step::Cr1Or, kSsi},
                   {Step::Cr1Or, kSpe}},
                  true},
        SetUpCase{"SsmSsiMstrSpe",
                  {{Step::Cr1Set, kSsm | kSsi}, {Step::Cr1Or, kBase | kMstr}, {Step::Cr1Or, kSpe}},
                  true},
        SetUpCase{"AllAtOnce", {{Step::Cr1Set, kBase | kMstr | kSsm | kSsi | kSpe}}, true},
        SetUpCase{"FrameWrittenBeforeTheEnable",
                  {{Step::Cr1Set, kBase | kMstr | kSsm | kSsi},
                   {Step::DrWrite, 0x77},
                   {Step::Cr1Or, kSpe}},
                  true},
        SetUpCase{"NssPinLowUntilSsoe",
                  {{Step::NssLow, 0},
                   {Step::Cr1Set, kBase | kMstr},
                   {Step::Cr2Or, kSsoe},
                   {Step::Cr1Or, kSpe}},
                  true},
        SetUpCase{"EnabledWithSsiStill0",
                  {{Step::Cr1Set, kBase | kMstr}, {Step::Cr1Or, kSsm}, {Step::Cr1Or, kSpe}},
                  false},
        SetUpCase{"SsiClearedWhileEnabled",
                  {{Step::Cr1Set, kBase | kMstr | kSsm | kSsi | kSpe}, {Step::Cr1Clear, kSsi}},
                  false},
        SetUpCase{"NssPinLowAtTheEnable",
                  {{Step::NssLow, 0}, {Step::Cr1Set, kBase | kMstr}, {Step::Cr1Or, kSpe}},
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

// With SSOE and hardware slave management, an enabled master drives NSS low through an
// alternate-function output, from the enable to the disable (RM0008 25.3.1); under SSM the pin
// stays the port's.
TEST_F(SpiTest, SsoeDrivesNssLowWhileTheMasterIsEnabled) {
    GPIOA->CRL = (GPIOA->CRL & ~0x000F0000u) | 0x000B0000u;  // PA4 alternate push-pull
    const auto nss_driven = [this] { return chip.spi1.drives(vchip::Spi::kNssLine); };
    for (const bool ssm : {false, true}) {
        SCOPED_TRACE(ssm ? "SSM" : "hardware NSS");
        SPI1->CR2 = kSsoe;
        SPI1->CR1 = kBase | kMstr | (ssm ? kSsm | kSsi : 0);
        EXPECT_FALSE(nss_driven()) << "not before the enable";
        SPI1->CR1 |= kSpe;
        EXPECT_EQ(nss_driven(), !ssm);
        EXPECT_FALSE(chip.gpioa.level(4));
        EXPECT_EQ(transfer(SPI1, 0x42), 0x00);
        EXPECT_EQ(nss_driven(), !ssm) << "held between frames";
        SPI1->CR1 &= static_cast<uint16_t>(~kSpe);
        EXPECT_FALSE(nss_driven());
    }
    EXPECT_EQ(spi1_frames.frames.size(), 2u);
    // A master without SSOE hears its NSS pin: the same pin, low and undriven, is a mode fault.
    SPI1->CR2 = 0;
    SPI1->CR1 = kBase | kMstr | kSpe;
    EXPECT_FALSE(nss_driven());
    expect_mode_faults(1);
}

// A device with a byte-wide shift register, answering `reply` to every byte in any format.
class ByteDevice : public vchip::SpiDevice {
  public:
    explicit ByteDevice(uint8_t reply) : reply_(reply) {}
    int exchange(uint8_t mosi, const vchip::SpiFrameFormat &) override {
        received.push_back(mosi);
        return reply_++;
    }
    std::vector<uint8_t> received;

  private:
    uint8_t reply_;
};

// DFF = 1: sixteen clock periods a frame, DR a half-word both ways; DFF changed while enabled is
// a finding, and the frame on the bus keeps its format; so is the clock changed mid-frame.
TEST_F(SpiTest, SixteenBitFramesAndDffOnlyWhileDisabled) {
    ByteDevice device(0xC1);
    chip.spi1.attach_device(&device);
    constexpr uint16_t kDff = 1u << 11;
    SPI1->CR1 = kBase | kMstr | kSsm | kSsi | kDff;
    SPI1->CR1 |= kSpe;
    SPI1->DR = 0xA55A;
    const Time start = chip.now();
    while ((SPI1->SR & kRxne) == 0) {
    }
    EXPECT_NEAR(to_seconds(chip.now() - start), 16 / kSck, 0.1e-6);
    EXPECT_EQ(static_cast<uint16_t>(SPI1->DR), 0xC1C2) << "first byte on the wire, high half";
    EXPECT_EQ(device.received, (std::vector<uint8_t>{0xA5, 0x5A}));
    ASSERT_EQ(spi1_frames.frames.size(), 1u);
    EXPECT_TRUE(spi1_frames.frames[0].format.sixteen_bit);
    EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();

    SPI1->DR = 0x1234;
    SPI1->CR1 &= static_cast<uint16_t>(~kDff);  // mid-frame, enabled
    ASSERT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
    EXPECT_EQ(chip.findings.all()[0].kind, vchip::FindingKind::WrittenWhileActive);
    EXPECT_EQ(chip.findings.all()[0].address, 0x40013000u);
    chip.findings = {};
    while ((SPI1->SR & kRxne) == 0) {
    }
    EXPECT_EQ(static_cast<uint16_t>(SPI1->DR), 0xC3C4);
    SPI1->DR = 0x1234;
    while ((SPI1->SR & kRxne) == 0) {
    }
    EXPECT_EQ(static_cast<uint16_t>(SPI1->DR), 0xC5) << "the next frame takes the new format";
    EXPECT_EQ(spi1_frames.frames.back().mosi, 0x34);
    SPI1->CR1 ^= kCpha;  // between frames: allowed
    EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();
    SPI1->DR = 0x00;
    SPI1->CR1 ^= kCpha;  // mid-frame: not
    ASSERT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
    EXPECT_NE(chip.findings.all()[0].detail.find("clock or bit order changed mid-frame"),
              std::string::npos);
    chip.findings = {};
}

// OVR: a frame that completes with RXNE set is lost, and so is every one after it while OVR
// stands; only a read of DR followed by a read of SR clears it (RM0008 25.4.8).
struct OverrunCase {
    const char *name;
    std::string reads;  // 'D' DR, 'S' SR, in order
    bool cleared;
    friend std::ostream &operator<<(std::ostream &os, const OverrunCase &c) { return os << c.name; }
};

class SpiOverrunTest : public SpiTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(SpiOverrunTest, OverrunHoldsUntilDrThenSr) {
    const OverrunCase &c = GetParam();
    ByteDevice device(0x10);
    chip.spi1.attach_device(&device);
    enable(SPI1, kBase | kMstr | kSsm | kSsi);
    for (int k = 0; k < 3; ++k) {  // the second and third are lost
        SPI1->DR = 0xFF;
        chip.advance(50 * kUs);
    }
    EXPECT_EQ(sr(SPI1), kRxne | kTxe | kOvr);
    for (const char r : c.reads) {
        if (r == 'D') {
            EXPECT_EQ(static_cast<uint16_t>(SPI1->DR), 0x10) << "the first frame, kept";
        } else {
            (void)sr(SPI1);
        }
    }
    // Any look at SR now would be part of a sequence: the next frame tells instead.
    SPI1->DR = 0xFF;
    chip.advance(50 * kUs);
    EXPECT_EQ(static_cast<uint16_t>(SPI1->DR), c.cleared ? 0x13 : 0x10)
        << "a frame lands only once OVR is clear";
    EXPECT_EQ(sr(SPI1) & kOvr, c.cleared ? 0 : kOvr);
}

INSTANTIATE_TEST_SUITE_P(Reads, SpiOverrunTest,
                         ::testing::Values(OverrunCase{"DrThenSr", "DS", true},
                                           OverrunCase{"SrThenDr", "SD", false},
                                           OverrunCase{"DrAlone", "D", false},
                                           OverrunCase{"SrDrSr", "SDS", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The receive-only and bidirectional modes are left out: enabling in them is a finding, once;
// slave mode as well, once a frame is asked of it.
TEST_F(SpiTest, ReceiveOnlyBidirectionalAndSlaveModesAreNotModelled) {
    constexpr uint16_t kRxOnly = 1u << 10, kBidiMode = 1u << 15;
    for (const uint16_t mode : {kRxOnly, kBidiMode}) {
        SPI1->CR1 = kBase | kMstr | kSsm | kSsi | mode;
        SPI1->CR1 |= kSpe;
        SPI1->CR1 |= kLsbFirst;  // still enabled in that mode: no second finding
        ASSERT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
        EXPECT_EQ(chip.findings.all()[0].kind, vchip::FindingKind::NotModelled);
        chip.findings = {};
        SPI1->CR1 = 0;
    }
    // Slave mode too: enabled without MSTR, a frame waits for a master the model never is.
    SPI1->CR1 = kBase | kSsm | kSpe;
    EXPECT_TRUE(chip.findings.empty()) << "enabled as a slave on the way to master: no finding";
    SPI1->DR = 0x21;
    ASSERT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
    EXPECT_EQ(chip.findings.all()[0].kind, vchip::FindingKind::NotModelled);
    EXPECT_EQ(chip.findings.all()[0].address, 0x4001300Cu);
    chip.findings = {};
}

}  // namespace
