// The flash interface over an array of its own (PM0075): what the unlock, programming and erase
// do, and refuse, where the probe on the core cannot go: write protection, mass erase, stores of
// the wrong width, the busy time as a poll sees it, and a reset in the middle.
#include <gtest/gtest.h>

#include <vector>

#include "vchip/chip.h"

namespace {

using vchip::Flash;
using vchip::kMs;
using vchip::kUs;

// Half-words indexed by offset / 2, each starting at 0xFFFF, the erased value. program()
// overwrites whatever a cell holds and refuses nothing, so every refusal the tests see comes from
// the flash model and not from this array.
class Cells : public vchip::FlashArray {
  public:
    uint16_t halfword(uint32_t offset) const override { return cells[offset / 2]; }
    void program(uint32_t offset, uint16_t value) override { cells[offset / 2] = value; }
    void erase(uint32_t offset, uint32_t size) override {
        for (uint32_t a = offset; a < offset + size; a += 2)
            cells[a / 2] = 0xFFFF;
    }
    std::vector<uint16_t> cells = std::vector<uint16_t>(Flash::kArraySize / 2, 0xFFFF);
};

class FlashTest : public testing::Test {
  protected:
    FlashTest() { chip.flash.attach(&cells); }
    void write(uint32_t reg, uint32_t value) { chip.bus.write(Flash::kBase + reg, 4, value); }
    uint32_t read(uint32_t reg) { return chip.bus.read(Flash::kBase + reg, 4); }
    // The order matters: KEY1, then KEY2. A KEY2 sent first keeps FLASH_CR locked until a reset,
    // as the locked-register test shows.
    void unlock() {
        write(Flash::KEYR, Flash::kKey1);
        write(Flash::KEYR, Flash::kKey2);
    }
    void program(uint32_t address, uint16_t value) { chip.flash.store(address, 2, value); }
    // Looks straight into the cells, past the bus and the model, so a check neither depends on BSY
    // nor disturbs it. Address 0x08000400 is cell 0x200.
    uint16_t at(uint32_t address) const { return cells.cells[(address - Flash::kArrayBase) / 2]; }

    vchip::Chip chip;
    Cells cells;
};

TEST_F(FlashTest, BusyForTheProgrammingTimeThenEndOfOperation) {
    unlock();
    write(Flash::CR, Flash::kPg);
    program(0x08000400, 0xBEEF);
    EXPECT_EQ(at(0x08000400), 0xBEEF);
    // The cell already holds the value, yet BSY stays up for the whole programming time. Comparing
    // all of SR also proves that no error flag or early EOP came with it.
    EXPECT_EQ(read(Flash::SR), uint32_t{Flash::kBsy});
    EXPECT_EQ(chip.flash.next_change(Flash::SR), chip.now() + Flash::kProgramTime);
    chip.advance(Flash::kProgramTime);
    EXPECT_EQ(read(Flash::SR), uint32_t{Flash::kEop});
    EXPECT_TRUE(chip.findings.empty()) << chip.findings.report();
}

TEST_F(FlashTest, WriteProtectedPagesRefuseProgrammingAndEraseWithWrprterr) {
    // One WRP bit covers four pages of 1 KB, so clearing bit 0 protects 0x08000000 to 0x08000FFF.
    // The two stores below fall on either side of that limit.
    chip.flash.set_write_protection(~1u);  // WRP0 clear: pages 0 to 3
    EXPECT_EQ(read(Flash::WRPR), ~1u);
    unlock();
    write(Flash::CR, Flash::kPg);
    program(0x08000C00, 0x1111);  // page 3
    // The refused store leaves WRPRTERR alone in SR, without BSY, so the next store can follow at
    // once. The flag still standing does not block it.
    EXPECT_EQ(read(Flash::SR), uint32_t{Flash::kWrprterr});
    EXPECT_EQ(at(0x08000C00), 0xFFFF);
    program(0x08001000, 0x2222);  // page 4: free
    EXPECT_EQ(at(0x08001000), 0x2222);
    // Long enough for the programming of page 4 to finish, so EOP is up as well and the write
    // below has both flags to clear.
    chip.advance(kMs);
    write(Flash::SR, Flash::kWrprterr | Flash::kEop);
    EXPECT_EQ(read(Flash::SR), 0u) << "cleared by 1s written";

    write(Flash::CR, Flash::kPer);
    write(Flash::AR, 0x08000000);
    write(Flash::CR, Flash::kPer | Flash::kStrt);
    EXPECT_EQ(read(Flash::SR), uint32_t{Flash::kWrprterr});
    write(Flash::CR, Flash::kMer);
    write(Flash::CR, Flash::kMer | Flash::kStrt);
    // Page 4 is not protected, so its value surviving shows that the mass erase is refused as a
    // whole, not merely skipped over the protected pages.
    EXPECT_EQ(at(0x08001000), 0x2222) << "no mass erase with a page protected";
}

TEST_F(FlashTest, MassEraseClearsTheArrayAndAddressIsHeldWhileBusy) {
    unlock();
    write(Flash::CR, Flash::kPg);
    program(0x08000000, 0x1234);
    program(0x0801FFFE, 0x5678);
    // No time has been advanced since the last store, so its programming is still under way when
    // STRT arrives.
    write(Flash::CR, Flash::kMer | Flash::kStrt);
    EXPECT_EQ(at(0x08000000), 0x1234) << "STRT while BSY starts nothing";
    chip.advance(kMs);
    write(Flash::CR, Flash::kMer);
    write(Flash::CR, Flash::kMer | Flash::kStrt);
    EXPECT_EQ(at(0x08000000), 0xFFFF);
    EXPECT_EQ(at(0x0801FFFE), 0xFFFF);
    write(Flash::AR, 0x08000400);
    // AR was not written before in this test, so 0 is the value it held when the erase began.
    EXPECT_EQ(read(Flash::AR), 0u) << "AR takes no write while BSY";
    // Stops 1 us short of the end, then steps 2 us to land 1 us past it, which pins the erase time
    // from both sides.
    chip.advance(Flash::kMassEraseTime - kUs);
    EXPECT_EQ(read(Flash::SR) & Flash::kBsy, uint32_t{Flash::kBsy});
    chip.advance(2 * kUs);
    EXPECT_EQ(read(Flash::SR), uint32_t{Flash::kEop});
    // STRT has dropped by itself at the end of the erase, while MER stays until software clears
    // it.
    EXPECT_EQ(read(Flash::CR), uint32_t{Flash::kMer});
}

TEST_F(FlashTest, StoresOtherThanAHalfWordWithPgAreFindingsAndProgramNothing) {
    unlock();
    write(Flash::CR, Flash::kPg);
    // Three ways to be wrong: a word, a byte, and a half-word at an odd address. The last would
    // fall in the cell of 0x08000404, hence the check there.
    chip.flash.store(0x08000400, 4, 0x11112222);
    chip.flash.store(0x08000402, 1, 0x33);
    chip.flash.store(0x08000405, 2, 0x4444);
    EXPECT_EQ(at(0x08000400), 0xFFFF);
    EXPECT_EQ(at(0x08000402), 0xFFFF);
    EXPECT_EQ(at(0x08000404), 0xFFFF);
    EXPECT_EQ(read(Flash::SR), 0u);
    ASSERT_EQ(chip.findings.all().size(), 3u) << chip.findings.report();
    for (const auto &f : chip.findings.all())
        EXPECT_EQ(f.kind, vchip::FindingKind::FlashWrite);
}

TEST_F(FlashTest, LockedRegistersAWrongKeyAndASystemResetThatUnlocksNothing) {
    write(Flash::CR, Flash::kPg);
    EXPECT_EQ(read(Flash::CR), uint32_t{Flash::kLock}) << "FLASH_CR locked at reset";
    write(Flash::KEYR, Flash::kKey2);  // KEY2 first: a wrong sequence
    unlock();
    EXPECT_EQ(read(Flash::CR), uint32_t{Flash::kLock}) << "locked until the next reset";
    // One finding in all for the locked CR write, the wrong key and the two keys sent after it.
    ASSERT_EQ(chip.findings.all().size(), 1u);
    chip.system_reset(vchip::Rcc::kIwdgrstf);
    unlock();
    EXPECT_EQ(read(Flash::CR), 0u) << "the reset forgot the wrong key";
    write(Flash::CR, Flash::kPg);
    program(0x08000400, 0x1);
    chip.system_reset(vchip::Rcc::kIwdgrstf);  // during the programming
    EXPECT_EQ(read(Flash::SR), 0u);
    EXPECT_EQ(read(Flash::CR), uint32_t{Flash::kLock});
    EXPECT_EQ(at(0x08000400), 0x1) << "the array keeps what it holds";
    // Longer than the programming would have taken: an end of operation left pending across the
    // reset would raise EOP here.
    chip.advance(kMs);
    EXPECT_EQ(read(Flash::SR), 0u) << "no EOP for an operation a reset dropped";
}

TEST_F(FlashTest, OptionBytesAndTheInterruptAreReportedNotModelled) {
    unlock();
    write(Flash::OPTKEYR, Flash::kKey1);
    write(Flash::CR, Flash::kEopie | Flash::kOptpg);
    // Two writes make three findings, so a single write can be reported more than once.
    ASSERT_EQ(chip.findings.all().size(), 3u) << chip.findings.report();
    for (const auto &f : chip.findings.all())
        EXPECT_EQ(f.kind, vchip::FindingKind::NotModelled);
}

}  // namespace
