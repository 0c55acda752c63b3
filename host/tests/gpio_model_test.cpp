// A GPIO port through its registers: configuration fields, input levels, the output latch with
// its set/reset registers, edge listeners and outputs driven by a peripheral.
#include <vector>

#include "fixture.h"
#include "stm32f10x.h"

using vchip::Time;

namespace {
// Works a virtual GPIO port through its registers as firmware would and compares the levels seen
// in IDR, in the model and by edge listeners. The tests set the pin mode with configure() and the
// latch through ODR, BSRR or BRR, and use chip.gpioc to play the outside world or a peripheral.
// The level of a pin follows from all of these together, so several tests change one at a time and
// check the result after each step.
constexpr uint8_t kAnalog = 0x0, kFloating = 0x4, kPull = 0x8, kPushPull = 0x3, kAltPushPull = 0xB;

// Port C: no peripheral of this chip model drives its pins, so each test attaches what it needs.
class GpioTest : public VirtualChipTest {
  protected:
    // Bit 4 enables the clock of port C, which has to be on before its registers are used.
    void SetUp() override { RCC->APB2ENR |= 0x10; }
    // CRL holds pins 0 to 7 and CRH pins 8 to 15, four bits each. Pin 12 has shift 16 in CRH, so
    // code 0xF turns 0x44444444 into 0x444F4444. The old field is cleared first, since OR alone
    // would leave its bits set.
    static void configure(unsigned pin, uint32_t code) {
        Reg32 &reg = pin < 8 ? GPIOC->CRL : GPIOC->CRH;
        const unsigned shift = (pin % 8) * 4;
        reg = (reg & ~(0xFu << shift)) | (code << shift);
    }
    static bool idr(unsigned pin) { return (GPIOC->IDR >> pin) & 1; }
};

TEST_F(GpioTest, EachPinHasItsOwnFourBitField) {
    // After reset each pin is a floating input, code 4.
    EXPECT_EQ(GPIOC->CRL, 0x44444444u);
    EXPECT_EQ(GPIOC->CRH, 0x44444444u);
    struct Case {
        unsigned pin;
        uint8_t code;
        bool output, alternate;
    };
    // The low two bits of a code make the pin an output when they are not 0, and only then does
    // bit 3 mean alternate function: 0x8 has bit 3 set but is an input with a pull.
    const Case cases[] = {{0, kAnalog, false, false},    {7, kPushPull, true, false},
                          {8, kAltPushPull, true, true}, {15, 0x7, true, false},  // open drain
                          {3, kPull, false, false},      {12, 0xF, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        configure(c.pin, c.code);
        EXPECT_EQ(chip.gpioc.config(c.pin), c.code);
        EXPECT_EQ(chip.gpioc.is_output(c.pin), c.output);
        EXPECT_EQ(chip.gpioc.is_alternate(c.pin), c.alternate);
    }
    EXPECT_EQ(GPIOC->CRL, 0x34448440u) << "neighbouring fields untouched";
    EXPECT_EQ(GPIOC->CRH, 0x744F444Bu);
}

TEST_F(GpioTest, InputLevelFollowsModeLatchAndOutsideWorld) {
    enum Outside { None, High, Low, BoardPullUp };
    struct Case {
        uint8_t code;
        bool odr;
        Outside outside;
        bool level;
    };
    // A floating input ignores the latch, an outside drive overrides the internal pull, and an
    // analog pin reads 0 even when driven high.
    const Case cases[] = {
        {kFloating, false, None, false}, {kFloating, false, BoardPullUp, true},
        {kFloating, true, High, true},   {kFloating, true, Low, false},
        {kPull, true, None, true},       {kPull, false, None, false},  // ODR picks up/down
        {kPull, true, Low, false},       {kPull, false, High, true},
        {kAnalog, true, High, false},    {kAnalog, false, BoardPullUp, false},
        {kPushPull, true, None, true},   {kPushPull, false, None, false},
    };
    unsigned pin = 0;  // a pin of its own for each case: outside drives and pulls persist
    for (const Case &c : cases) {
        SCOPED_TRACE(pin);
        if (c.outside == High || c.outside == Low) {
            chip.gpioc.drive(pin, c.outside == High);
        }
        if (c.outside == BoardPullUp) {
            chip.gpioc.set_board_pull(pin, true);
        }
        // Each pin gets 3.3 V, yet the first case still reads low: the analog voltage must not
        // leak into the digital level.
        chip.gpioc.set_voltage(pin, 3.3);
        // The low half of BSRR sets and the high half resets: pin 3 uses bit 3 or bit 19. The
        // latch is written before the mode, so the pin enters its mode with the level already
        // chosen.
        GPIOC->BSRR = c.odr ? 1u << pin : 1u << (16 + pin);
        configure(pin, c.code);
        EXPECT_EQ(idr(pin), c.level);
        EXPECT_EQ(chip.gpioc.level(pin), c.level);
        ++pin;
    }
}

TEST_F(GpioTest, SetResetRegistersChangeOnlyTheirBitsAndSetWins) {
    struct Case {
        uint32_t before;
        uint32_t offset;  // ODR, BSRR or BRR
        uint32_t value;
        uint32_t after;
    };
    // In the fourth row 0x00F0000F clears bits 4 to 7 and sets bits 0 to 3, turning 0x00F0 into
    // 0x000F. The last row writes ODR itself, which keeps only 16 bits.
    const Case cases[] = {
        {0x0000, 0x10, 0x00000001, 0x0001}, {0x0001, 0x10, 0x00010000, 0x0000},
        {0x0000, 0x10, 0x00010001, 0x0001},  // both: set wins
        {0x00F0, 0x10, 0x00F0000F, 0x000F}, {0xFFFF, 0x10, 0xFFFF0000, 0x0000},
        {0x0007, 0x14, 0x00000003, 0x0004}, {0x0007, 0x14, 0xFFFF0000, 0x0007},  // BRR: low half
        {0x0000, 0x0C, 0x00012345, 0x2345},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        GPIOC->ODR = c.before;
        (c.offset == 0x10 ? GPIOC->BSRR : c.offset == 0x14 ? GPIOC->BRR : GPIOC->ODR) = c.value;
        EXPECT_EQ(GPIOC->ODR, c.after);
    }
    EXPECT_EQ(GPIOC->BSRR, 0u) << "write-only";
    EXPECT_EQ(GPIOC->BRR, 0u);
}

TEST_F(GpioTest, ListenersHearEveryEdgeAndNothingElse) {
    std::vector<bool> edges;
    chip.gpioc.watch(5, [&](bool level) { edges.push_back(level); });
    configure(5, kPushPull);
    GPIOC->BSRR = 1u << 5;
    GPIOC->BSRR = 1u << 5;         // no change
    GPIOC->ODR = (1u << 5) | 0x1;  // another pin
    configure(5, kAnalog);         // reads 0 now
    // No edge here: an undriven floating pin reads low, as the analog one did.
    configure(5, kFloating);
    chip.gpioc.drive(5, true);
    chip.gpioc.drive(5, true);
    chip.gpioc.release(5);
    // The edges come from the first BSRR write, the switch to analog, the first drive and the
    // release.
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false}));
}

// A peripheral whose output the test sets through public fields. Changing a field tells the port
// nothing, so refresh() has to follow.
class FakeDriver : public vchip::PinDriver {
  public:
    bool drives(int) const override { return enabled; }
    bool level(int) const override { return high; }
    Time next_change_after(int, Time) const override { return next; }
    bool enabled = false, high = false;
    Time next = vchip::kNever;
};

TEST_F(GpioTest, AlternateOutputIsDrivenByItsPeripheralNotByTheLatch) {
    FakeDriver other, timer;
    // Being attached first, it makes the port pass over a disabled driver to find the active one.
    chip.gpioc.attach_alternate(13, &other, 0);  // a second function that stays disabled
    chip.gpioc.attach_alternate(13, &timer, 2);
    std::vector<bool> edges;
    chip.gpioc.watch(13, [&](bool level) { edges.push_back(level); });
    // The latch is high from here on, so a low reading in alternate mode cannot come from it.
    GPIOC->BSRR = 1u << 13;
    configure(13, kAltPushPull);
    EXPECT_FALSE(idr(13)) << "no peripheral drives it: low, whatever ODR holds";

    timer.enabled = timer.high = true;
    timer.next = 5 * vchip::kUs;
    chip.gpioc.refresh(13);
    EXPECT_TRUE(idr(13));
    EXPECT_EQ(chip.gpioc.next_change(13), 5 * vchip::kUs);
    timer.high = false;
    chip.gpioc.refresh(13);
    EXPECT_FALSE(idr(13));

    configure(13, kPushPull);  // back to a plain output: the latch again
    EXPECT_TRUE(idr(13));
    // A latch has no scheduled change, so the time the timer announced must no longer show.
    EXPECT_EQ(chip.gpioc.next_change(13), vchip::kNever);
    // The timer gives the first two edges and the latch the third. Entering alternate mode gives
    // none, as the pin was low before and stays low without a driver.
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true}));
}

}  // namespace
