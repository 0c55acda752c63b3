// Every pin write of the firmware, on both builds, changes only the pins it is about: a BSRR or
// BRR write the bits it names, an ODR write (a read-modify-write of one pin) one bit at most. A
// plain ODR store where BSRR belongs would clear the other latches, PA8's pull-up among them,
// which the boat never reads again once it has homed; no other check would see it.
#include <array>
#include <bitset>
#include <sstream>

#include "system_fixture.h"

namespace {

class PinWrites : public SystemTest, public vchip::BusObserver {
  protected:
    static constexpr uint32_t kPorts[] = {0x40010800, 0x40010C00, 0x40011000, 0x40011400};
    static constexpr uint32_t kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14;

    void accessed(uint32_t address, unsigned, uint32_t value, bool is_write) override {
        for (unsigned p = 0; p < 4; ++p) {
            const uint32_t offset = address - kPorts[p];
            if (!is_write || offset > kBrr || (offset != kOdr && offset != kBsrr && offset != kBrr))
                continue;
            const uint32_t after = ports_[p]->odr() & 0xFFFF;
            const uint32_t changed = after ^ latch_[p];
            latch_[p] = after;
            ++writes_;
            // What the write may change: the bits it names, or, on ODR, any one bit.
            const uint32_t named = offset == kBsrr  ? (value | value >> 16) & 0xFFFF
                                   : offset == kBrr ? value & 0xFFFF
                                                    : changed;
            const bool one_pin = offset != kOdr || std::bitset<16>(changed).count() <= 1;
            if ((changed & ~named) != 0 || !one_pin) {
                std::ostringstream what;
                what << "GPIO" << char('A' + p) << (offset == kOdr ? " ODR" : " BSRR/BRR")
                     << " write of 0x" << std::hex << value << " changed the latches 0x" << changed
                     << " at " << std::dec << vchip::to_seconds(board().chip().now()) << " s";
                disturbed_.push_back(what.str());
            }
        }
    }

    std::array<const vchip::Gpio *, 4> ports_{};
    std::array<uint32_t, 4> latch_{};
    unsigned writes_ = 0;
    std::vector<std::string> disturbed_;
};

TEST_P(PinWrites, EachChangesOnlyThePinsItIsAbout) {
    board::Scenario s;
    s.duration_s = 2.5;
    s.vane_deg = kHomeThenBeamReach;
    s.heel_deg = board::Curve({{0.0, 0.0}, {1.0, 0.0}, {1.2, 70.0}, {2.0, 70.0}, {2.2, 0.0}});
    s.serial_in = {{0.5, {40}}, {1.0, {216}}, {1.5, {0}}};  // 216: the byte -40
    run(s, {}, [this](board::Board &b) {
        vchip::Chip &chip = b.chip();
        ports_ = {&chip.gpioa, &chip.gpiob, &chip.gpioc, &chip.gpiod};
        chip.bus.set_observer(this);
    });
    EXPECT_GT(writes_, 20u) << "the firmware's pin writes were not seen";
    EXPECT_TRUE(disturbed_.empty()) << disturbed_.size() << " writes, the first: " << disturbed_[0];
    EXPECT_NE(board().chip().gpioa.odr() & (1u << 8), 0u) << "PA8's pull-up lost";
}

INSTANTIATE_TEST_SUITE_P(Builds, PinWrites, ::testing::ValuesIn(all_builds()), build_name);

}  // namespace
