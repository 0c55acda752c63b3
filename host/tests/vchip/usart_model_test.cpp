// USART1 as the firmware sees it through its registers, against a line driven and read at the
// pins.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "stm32f10x.h"
#include "system_stm32f10x.h"
#include "uart_wire.h"

using vchip::kMs;
using vchip::kUs;
using vchip::Time;
using vchip::to_seconds;

namespace {
// Bits as the reference manual numbers them.
constexpr uint16_t kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4;
constexpr uint16_t kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7;
constexpr uint16_t kRe = 1u << 2, kTe = 1u << 3, kRxneie = 1u << 5, kTcie = 1u << 6;
constexpr uint16_t kTxeie = 1u << 7, kUe = 1u << 13;
constexpr uint16_t kBrr9600At72MHz = 7500;
constexpr double kBit = 1.0 / 9600;

class UsartTest : public VirtualChipTest {
  protected:
    void SetUp() override {
        SystemInit();
        RCC->APB2ENR |= 0x4 | 0x4000;                // port A, USART1
        GPIOA->CRH = (GPIOA->CRH & ~0xF0u) | 0xB0u;  // PA9 alternate push-pull, PA10 floating
    }
    void start(uint16_t extra_cr1 = 0) {
        USART1->CR1 = kUe;
        USART1->BRR = kBrr9600At72MHz;
        USART1->CR1 = kUe | kTe | kRe | extra_cr1;
        enabled_at = chip.now();
    }
    static void send(uint8_t c) {
        while ((USART1->SR & kTxe) == 0) {
        }
        USART1->DR = c;
    }
    // The USART's request to the NVIC, seen as the pending bit that a standing request re-arms.
    static bool requesting() {
        NVIC->ICPR[1] = 1u << (37 - 32);
        return (NVIC->ISPR[1] & (1u << (37 - 32))) != 0;
    }
    void advance_to(Time t) {
        if (t > chip.now())
            chip.advance(t - chip.now());
    }
    static Time bits(double n) { return static_cast<Time>(n * kBit * 1e12); }

    Time enabled_at = 0;
};

TEST_F(UsartTest, SendsBackToBackAtTheLineRateAndReturnsTwoCharactersEarly) {
    uart_wire::PinRecorder tx(chip.scheduler, chip.gpioa, 9);
    start();
    for (const char c : std::string("ABC"))
        send(c);
    const Time returned = chip.now();
    chip.advance(5 * kMs);

    const auto &log = usart1_sent.frames;
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NEAR(to_seconds(log[0].start - enabled_at), 10 * kBit, 1e-6) << "idle frame first";
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_NEAR(to_seconds(log[i].start - log[i - 1].start), 10 * kBit, 1e-9);
    }
    EXPECT_NEAR(to_seconds(log[2].end() - log[2].start), 10 * kBit, 1e-9);
    EXPECT_NEAR(to_seconds(log[2].end() - returned), 20 * kBit, 2e-6);

    // The pin carries exactly what the log says, and decodes to the text.
    ASSERT_FALSE(tx.edges().empty());
    EXPECT_TRUE(tx.edges()[0].level);
    EXPECT_EQ(tx.edges()[0].time, enabled_at);
    const std::vector<uart_wire::Edge> line(tx.edges().begin() + 1, tx.edges().end());
    const auto from_log = uart_wire::edges_of(log);
    ASSERT_EQ(line.size(), from_log.size());
    for (size_t i = 0; i < line.size(); ++i) {
        EXPECT_EQ(line[i].time, from_log[i].time) << i;
        EXPECT_EQ(line[i].level, from_log[i].level) << i;
    }
    const auto chars = uart_wire::decode(tx.edges(), tx.initial(), bits(1), chip.now());
    ASSERT_EQ(chars.size(), 3u);
    for (size_t i = 0; i < chars.size(); ++i) {
        EXPECT_EQ(chars[i].byte, "ABC"[i]);
        EXPECT_TRUE(chars[i].stop_ok);
    }
}

TEST_F(UsartTest, TxeAndTcFollowTheCharacterThroughTheShifter) {
    EXPECT_EQ(static_cast<uint16_t>(USART1->SR), 0x00C0);
    start(kTcie);
    EXPECT_TRUE(requesting());
    USART1->DR = 'x';  // after a read of SR: TC clears
    EXPECT_EQ(USART1->SR & (kTxe | kTc), 0) << "waiting behind the idle frame";
    EXPECT_FALSE(requesting());

    struct Check {
        double bits_after_enable;
        uint16_t txe_tc;
    };
    for (const Check &c :
         {Check{9.9, 0}, Check{10.1, kTxe}, Check{19.9, kTxe}, Check{20.1, kTxe | kTc}}) {
        advance_to(enabled_at + bits(c.bits_after_enable));
        EXPECT_EQ(USART1->SR & (kTxe | kTc), c.txe_tc) << c.bits_after_enable;
        EXPECT_EQ(requesting(), (c.txe_tc & kTc) != 0) << c.bits_after_enable;
    }
    USART1->SR = static_cast<uint16_t>(~kTc);  // TC also clears by writing 0
    EXPECT_EQ(USART1->SR & kTc, 0);
    EXPECT_FALSE(requesting());
    USART1->CR1 |= kTxeie;
    EXPECT_TRUE(requesting()) << "TXE with TXEIE";
}

TEST_F(UsartTest, NothingMovesUntilUeIsSet) {
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    USART1->BRR = kBrr9600At72MHz;
    USART1->CR1 = kTe | kRe;
    USART1->DR = 'a';
    peer.send(0x42, chip.now());
    chip.advance(3 * kMs);
    EXPECT_TRUE(usart1_sent.frames.empty());
    EXPECT_EQ(USART1->SR & kRxne, 0);

    USART1->CR1 |= kUe;  // the waiting character goes, after the idle frame
    const Time enabled = chip.now();
    chip.advance(3 * kMs);
    ASSERT_EQ(usart1_sent.frames.size(), 1u);
    EXPECT_NEAR(to_seconds(usart1_sent.frames[0].start - enabled), 10 * kBit, 1e-6);
}

TEST_F(UsartTest, ReceivesEachCharacterAtItsStopBit) {
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    start(kRxneie);
    for (const uint8_t byte : {0x00, 0x55, 0xA5, 0x80, 0xFF}) {
        const Time at = chip.now() + 100 * kUs;
        peer.send(byte, at);
        advance_to(at + bits(9.4));
        EXPECT_EQ(USART1->SR & kRxne, 0) << int(byte);
        EXPECT_FALSE(requesting());
        advance_to(at + bits(9.7));
        EXPECT_EQ(USART1->SR & (kRxne | kFe | kNe | kOre), kRxne) << int(byte);
        EXPECT_TRUE(requesting());
        EXPECT_EQ(static_cast<uint16_t>(USART1->DR), byte);
        EXPECT_EQ(USART1->SR & kRxne, 0) << "a read of DR clears RXNE";
        EXPECT_FALSE(requesting());
    }
    EXPECT_EQ(USART1->SR & kIdle, 0);
    chip.advance(2 * kMs);
    EXPECT_NE(USART1->SR & kIdle, 0) << "a character time of idle line after the last one";
}

void wait_for_a_byte() {
    while ((USART1->SR & kRxne) == 0) {
    }
}

// The poll skips ahead to when its answer may change, the shifter's end here; a byte that starts
// coming in meanwhile brings that nearer, and is seen at its stop bit, not at the skip's end.
TEST_F(UsartTest, PollOfTheStatusSkipsAheadYetSeesAByteComingInOnTime) {
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    start();
    chip.advance(bits(12));  // past the idle frame
    USART1->DR = 'A';        // the shifter takes it at once: TC is due ten bits on
    const Time sent = chip.now();
    peer.send(0x5A, sent + bits(0.3));
    const uint64_t accesses = core.accesses();
    ASSERT_TRUE(core.run(wait_for_a_byte, sent + bits(20)));
    EXPECT_NEAR(to_seconds(chip.now() - sent), to_seconds(bits(0.3 + 9 + 9.0 / 16)), 1e-6);
    EXPECT_LT(core.accesses() - accesses, 100u) << "skipped, not spun";
    EXPECT_EQ(static_cast<uint16_t>(USART1->DR), 0x5A);
}

std::string received_by_handler;
void collect_byte() {
    const uint16_t status = USART1->SR;
    const auto byte = static_cast<char>(USART1->DR);
    if (status & kRxne)
        received_by_handler += byte;
}

TEST_F(UsartTest, InterruptTakesCharactersArrivingBackToBack) {
    core.set_handler(37, collect_byte);
    NVIC_EnableIRQ(USART1_IRQn);
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    start(kRxneie);
    peer.send("bateau", chip.now());
    core.idle_for(10 * kMs);
    EXPECT_EQ(received_by_handler, "bateau");
    EXPECT_EQ(core.interrupts_taken(), 6u);
}

TEST_F(UsartTest, OverrunStandsUntilStatusThenDataAreRead) {
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    start(kRxneie);
    peer.send(0x11, chip.now());
    chip.advance(2 * kMs);
    EXPECT_EQ(USART1->SR & (kRxne | kOre), kRxne);
    peer.send(0x22, chip.now());
    chip.advance(2 * kMs);

    EXPECT_EQ(static_cast<uint16_t>(USART1->DR), 0x11) << "the later character is the one lost";
    EXPECT_EQ(USART1->SR & (kRxne | kOre), kOre) << "a read of DR alone leaves ORE";
    EXPECT_TRUE(requesting()) << "ORE with RXNEIE keeps the request up";
    (void)static_cast<uint16_t>(USART1->DR);  // after the read of SR that showed ORE
    EXPECT_EQ(USART1->SR & kOre, 0);
    EXPECT_FALSE(requesting());
}

TEST_F(UsartTest, BadStopBitFlagsFramingErrorAndKeepsTheByte) {
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    start();
    peer.send(0x5A, chip.now(), false);
    chip.advance(2 * kMs);
    EXPECT_EQ(USART1->SR & (kRxne | kFe), kRxne | kFe);
    EXPECT_EQ(static_cast<uint16_t>(USART1->DR), 0x5A);
    EXPECT_EQ(USART1->SR & (kRxne | kFe), 0) << "cleared by SR then DR";

    peer.send(0x6B, chip.now());
    chip.advance(2 * kMs);
    EXPECT_EQ(USART1->SR & (kRxne | kFe | kNe), kRxne) << "the next character is clean";
    EXPECT_EQ(static_cast<uint16_t>(USART1->DR), 0x6B);
}

// With the clock set-up skipped, PCLK2 stays at 8 MHz and BRR 7500 gives 1066.7 baud: a receiver
// nine times slower than a 9600-baud peer. Each bit it samples spans nine of the peer's.
struct SlowCase {
    const char *name;
    uint8_t sent;
    std::optional<uint8_t> received;  // none: only false starts
    uint16_t flags;
    friend std::ostream &operator<<(std::ostream &os, const SlowCase &c) { return os << c.name; }
};

class SlowReceiverTest : public VirtualChipTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowReceiverTest, SeesWhatARealReceiverWould) {
    const SlowCase c = GetParam();
    RCC->APB2ENR |= 0x4 | 0x4000;
    uart_wire::Transmitter peer(chip.scheduler, chip.gpioa, 10, 9600);
    USART1->CR1 = kUe;
    USART1->BRR = kBrr9600At72MHz;
    USART1->CR1 = kUe | kTe | kRe;
    peer.send(c.sent, chip.now() + 1 * kMs);
    chip.advance(20 * kMs);
    const uint16_t sr = USART1->SR;
    if (!c.received) {
        EXPECT_EQ(sr & kRxne, 0);
        return;
    }
    EXPECT_EQ(sr & (kRxne | kFe | kNe), kRxne | c.flags);
    EXPECT_EQ(static_cast<uint16_t>(USART1->DR), *c.received);
}

INSTANTIATE_TEST_SUITE_P(
    NineTimesSlow, SlowReceiverTest,
    ::testing::Values(
        SlowCase{"Sent00", 0x00, 0xFF, 0},           // low for exactly one slow bit: a clean start
        SlowCase{"SentF0", 0xF0, 0xFF, kNe},         // low for 5/9 of it: the third sample is high
        SlowCase{"Sent0F", 0x0F, std::nullopt, 0},   // start samples land on the high nibble
        SlowCase{"SentFF", 0xFF, std::nullopt, 0}),  // a start bit too short to see
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The modes the model leaves out are named as they are turned on, once, so that a program using
// them is not taken for one the part would answer.
struct UsartLeftOut {
    const char *name;
    int reg;  // 1, 2 or 3: CR1, CR2, CR3
    uint16_t bit;
    friend std::ostream &operator<<(std::ostream &os, const UsartLeftOut &b) {
        return os << b.name;
    }
};

class UsartLeftOutTest : public VirtualChipTest,
                         public ::testing::WithParamInterface<UsartLeftOut> {
  protected:
    void SetUp() override { RCC->APB2ENR |= 0x4000; }
    Reg16 &cr(int n) { return n == 1 ? USART1->CR1 : n == 2 ? USART1->CR2 : USART1->CR3; }
};

TEST_P(UsartLeftOutTest, TurningItOnIsOneFindingThatNamesIt) {
    const UsartLeftOut b = GetParam();
    cr(1) = 0x2000;  // UE
    cr(b.reg) |= b.bit;
    ASSERT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
    EXPECT_EQ(chip.findings.all()[0].kind, vchip::FindingKind::NotModelled);
    EXPECT_NE(chip.findings.all()[0].detail.find(b.name), std::string::npos);
    cr(b.reg) |= (b.reg == 1 ? 0x8 : 0);  // written again, with another bit: no second finding
    EXPECT_EQ(chip.findings.all().size(), 1u) << chip.findings.report();
    chip.findings = {};
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UsartLeftOutTest,
    ::testing::Values(UsartLeftOut{"SBK", 1, 1u << 0}, UsartLeftOut{"RWU", 1, 1u << 1},
                      UsartLeftOut{"CLKEN", 2, 1u << 11}, UsartLeftOut{"LINEN", 2, 1u << 14},
                      UsartLeftOut{"IREN", 3, 1u << 1}, UsartLeftOut{"HDSEL", 3, 1u << 3},
                      UsartLeftOut{"SCEN", 3, 1u << 5}, UsartLeftOut{"DMAR", 3, 1u << 6},
                      UsartLeftOut{"DMAT", 3, 1u << 7}, UsartLeftOut{"RTSE", 3, 1u << 8},
                      UsartLeftOut{"CTSE", 3, 1u << 9}, UsartLeftOut{"CTSIE", 3, 1u << 10}),
    [](const auto &info) { return std::string(info.param.name); });
