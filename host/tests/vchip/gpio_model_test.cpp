// A GPIO port through its registers: configuration fields, input levels, the output latch with
// its set/reset registers, edge listeners and outputs driven by a peripheral.
#include <vector>

#include "fixture.h"
#include "stm32f10x.h"

using vchip::Time;

namespace {
constexpr uint8_t kAnalog = 0x0, kFloating = 0x4, kPull = 0x8, kPushPull = 0x3, kAltPushPull = 0xB;
constexpr uint8_t kOpenDrain = 0x7, kAltOpenDrain = 0xF;

// Port C: no peripheral of this chip model drives its pins, so each test attaches what it needs.
class GpioTest : public VirtualChipTest {
  protected:
    void SetUp() override { RCC->APB2ENR |= 0x10; }
    static void configure(unsigned pin, uint32_t code) {
        Reg32 &reg = pin < 8 ? GPIOC->CRL : GPIOC->CRH;
        const unsigned shift = (pin % 8) * 4;
        reg = (reg & ~(0xFu << shift)) | (code << shift);
    }
    static bool idr(unsigned pin) { return (GPIOC->IDR >> pin) & 1; }
};

TEST_F(GpioTest, EachPinHasItsOwnFourBitField) {
    EXPECT_EQ(GPIOC->CRL, 0x44444444u);
    EXPECT_EQ(GPIOC->CRH, 0x44444444u);
    struct Case {
        unsigned pin;
        uint8_t code;
        bool output, alternate;
    };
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
        chip.gpioc.set_voltage(pin, 3.3);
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
    configure(5, kFloating);
    chip.gpioc.drive(5, true);
    chip.gpioc.drive(5, true);
    chip.gpioc.release(5);
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false}));
}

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
    chip.gpioc.attach_alternate(13, &other, 0);  // a second function that stays disabled
    chip.gpioc.attach_alternate(13, &timer, 2);
    std::vector<bool> edges;
    chip.gpioc.watch(13, [&](bool level) { edges.push_back(level); });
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
    EXPECT_EQ(chip.gpioc.next_change(13), vchip::kNever);
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true}));
}

// A write that leaves a tracked pin alone still arms its edge anew, after any other event due at
// the same instant, as working it out again would: the order of ties is the same either way.
TEST_F(GpioTest, TrackedEdgeGoesAfterEventsArmedAtItsTimeWhenAnotherPinIsWritten) {
    const Time t = 5 * vchip::kUs;
    for (const bool other_first : {false, true}) {
        SCOPED_TRACE(other_first ? "the other event armed first" : "the edge armed first");
        vchip::Chip fresh;
        FakeDriver timer;
        timer.enabled = true;
        timer.next = t;
        fresh.gpioc.attach_alternate(13, &timer, 1);
        std::vector<const char *> order;
        fresh.gpioc.watch(13, [&](bool) { order.push_back("edge"); });
        vchip::Event other(fresh.scheduler, [&] { order.push_back("other"); });
        fresh.gpioc.write(0x04, 4, 0x44B44444);  // PC13 alternate push-pull
        if (other_first)
            other.schedule_at(t);
        fresh.gpioc.track_edges(13);
        if (!other_first)
            other.schedule_at(t);
        fresh.gpioc.write(0x00, 4, 0x44443444);  // PC3 push-pull: not the tracked pin
        fresh.gpioc.write(0x10, 4, 1u << 3);
        timer.high = true;
        timer.next = vchip::kNever;
        fresh.scheduler.advance_to(t);
        EXPECT_EQ(order, (std::vector<const char *>{"other", "edge"}));
    }
}

// RM0008 9.1.7: an open-drain output only pulls low; with its latch (or its peripheral's
// output) at 1 it lets the pin go, and the internal pull resistors are off in output mode, so
// the board or another device decides what IDR reads.
TEST_F(GpioTest, OpenDrainOutputReleasesThePinAtOne) {
    enum Outside { None, PullUp, PullDown, DriveHigh, DriveLow };
    struct Case {
        uint8_t code;
        bool out;  // ODR, or the alternate function's level
        Outside outside;
        bool level;
    };
    const Case cases[] = {
        {kOpenDrain, true, None, false},  // floating reads 0
        {kOpenDrain, true, PullUp, true},
        {kOpenDrain, true, PullDown, false},
        {kOpenDrain, true, DriveHigh, true},
        {kOpenDrain, true, DriveLow, false},
        {kOpenDrain, false, PullUp, false},
        {kOpenDrain, false, DriveHigh, false},  // the N-MOS wins
        {kAltOpenDrain, true, PullUp, true},
        {kAltOpenDrain, true, None, false},
        {kAltOpenDrain, true, DriveLow, false},
        {kAltOpenDrain, false, PullUp, false},
        {kPushPull, true, DriveLow, true},  // push-pull still drives its own level
        {kAltPushPull, true, PullDown, true},
    };
    std::vector<FakeDriver> drivers(16);
    unsigned pin = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(pin);
        FakeDriver &alternate = drivers[pin];
        chip.gpioc.attach_alternate(static_cast<int>(pin), &alternate, 0);
        alternate.enabled = (c.code & 0x8) != 0;
        alternate.high = c.out;
        if (c.outside == PullUp || c.outside == PullDown)
            chip.gpioc.set_board_pull(static_cast<int>(pin), c.outside == PullUp);
        if (c.outside == DriveHigh || c.outside == DriveLow)
            chip.gpioc.drive(static_cast<int>(pin), c.outside == DriveHigh);
        // ODR at 1 would select the pull-up if the pin fell back to an input: it must not.
        GPIOC->BSRR = (c.code & 0x8) || c.out ? 1u << pin : 1u << (16 + pin);
        configure(pin, c.code);
        EXPECT_EQ(idr(pin), c.level);
        EXPECT_EQ(chip.gpioc.level(static_cast<int>(pin)), c.level);
        ++pin;
    }
}

TEST_F(GpioTest, OpenDrainLineIsALogicalAndOfItsDrivers) {
    std::vector<bool> edges;
    chip.gpioc.watch(6, [&](bool level) { edges.push_back(level); });
    chip.gpioc.set_board_pull(6, true);
    EXPECT_EQ(edges, std::vector<bool>{true});
    GPIOC->BSRR = 1u << 6;
    configure(6, kOpenDrain);
    chip.gpioc.drive(6, false);  // another device holds the line low, as a stretched clock
    GPIOC->BSRR = 1u << 22;
    GPIOC->BSRR = 1u << 6;
    EXPECT_FALSE(idr(6)) << "the latch at 1 cannot lift a line someone else holds";
    chip.gpioc.release(6);
    EXPECT_TRUE(idr(6));
    GPIOC->BRR = 1u << 6;
    EXPECT_FALSE(idr(6));
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false}));
}

// RM0008 9.2.7: LCKK set by writing 1, 0, 1 with the same LCK bits, then reading; from then on
// the locked pins' configuration bits hold until the port's reset, and LCKR itself is frozen.
class GpioLockTest : public GpioTest {
  protected:
    static constexpr uint32_t kLckk = 1u << 16;
    // Writes (a value) and reads (~0u, the value read being kept) in order.
    std::vector<uint32_t> run(const std::vector<uint32_t> &steps) {
        std::vector<uint32_t> reads;
        for (uint32_t step : steps) {
            if (step == kRead) {
                reads.push_back(GPIOC->LCKR);
            } else {
                GPIOC->LCKR = step;
            }
        }
        return reads;
    }
    // Whether pin 1 (locked in every case) and pin 9 (in CRH) still take a new configuration.
    bool pin_changes(unsigned pin) {
        const uint8_t before = chip.gpioc.config(static_cast<int>(pin));
        configure(pin, before == kPushPull ? kFloating : kPushPull);
        return chip.gpioc.config(static_cast<int>(pin)) != before;
    }
    static constexpr uint32_t kRead = ~0u;
};

TEST_F(GpioLockTest, OnlyTheExactKeySequenceLocks) {
    const uint32_t pins = (1u << 1) | (1u << 9);
    const uint32_t k1 = kLckk | pins, k0 = pins;
    struct Case {
        const char *what;
        std::vector<uint32_t> steps;
        bool locked;
    };
    const Case cases[] = {
        {"write 1, 0, 1, read", {k1, k0, k1, kRead}, true},
        {"no read yet", {k1, k0, k1}, false},
        {"write 0 first", {k0, k1, k0, kRead}, false},
        {"1, 1, 0, 1", {k1, k1, k0, k1, kRead}, true},  // the second 1 starts the key anew
        {"0 repeated", {k1, k0, k0, k1, kRead}, false},
        {"LCK changed", {k1, pins & ~(1u << 9), k1, kRead}, false},
        {"a write before the read", {k1, k0, k1, k1, kRead}, false},
        {"aborted then redone", {k1, k1 | 1u, k1, k0, k1, kRead}, true},
        {"plain store of LCKK", {k1, kRead, kRead}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        chip.gpioc.reset();
        run(c.steps);
        EXPECT_EQ(pin_changes(1), !c.locked);
        EXPECT_EQ(pin_changes(9), !c.locked);
        EXPECT_TRUE(pin_changes(2)) << "a pin outside LCK never locks";
        EXPECT_TRUE(pin_changes(10));
        EXPECT_EQ((GPIOC->LCKR & kLckk) != 0, c.locked);  // read last: a read may end the key
    }
}

TEST_F(GpioLockTest, LockedPortHoldsUntilItsReset) {
    const uint32_t k1 = kLckk | 0x0002, k0 = 0x0002;
    GPIOC->BSRR = 1u << 1;
    configure(1, kOpenDrain);
    EXPECT_EQ(run({k1, k0, k1, kRead, kRead}), (std::vector<uint32_t>{0x00002, kLckk | 0x0002}))
        << "the first read completes the lock still showing 0";
    GPIOC->CRL = 0;
    EXPECT_EQ(GPIOC->CRL, 0x7u << 4) << "the locked field kept, the others written";
    GPIOC->LCKR = 0;
    GPIOC->LCKR = 0xFFFF;
    EXPECT_EQ(GPIOC->LCKR, kLckk | 0x0002) << "LCKR is frozen with the lock";
    GPIOC->BRR = 1u << 1;
    EXPECT_FALSE(idr(1)) << "the latch is not locked";

    RCC->APB2RSTR = 1u << 4;  // IOPCRST
    RCC->APB2RSTR = 0;
    EXPECT_EQ(GPIOC->LCKR, 0u);
    EXPECT_EQ(GPIOC->CRL, 0x44444444u);
    EXPECT_TRUE(pin_changes(1));
}

}  // namespace
