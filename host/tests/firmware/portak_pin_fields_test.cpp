// The pin set-up of Portak, judged by what each pin then does: pins 7 and 8 sit on either side of
// the CRL/CRH boundary, where a field landing in the other register leaves the pin floating.
#include "Portak.h"
#include "fixture.h"

namespace {

class PortakPinFields : public VirtualChipTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override { RCC->APB2ENR |= 0x4; }
};

TEST_P(PortakPinFields, OutputFollowsItsLatchAndPullUpHoldsItHigh) {
    const int pin = GetParam();
    Pinor_Init(GPIOA, static_cast<char>(pin), PINOR_OUT_PP_2MHZ);
    Pinor_Set(GPIOA, static_cast<char>(pin));
    EXPECT_TRUE(chip.gpioa.level(pin));
    Pinor_Reset(GPIOA, static_cast<char>(pin));
    EXPECT_FALSE(chip.gpioa.level(pin));
    for (int other = 0; other < 16; ++other) {
        if (other != pin) {
            EXPECT_EQ(chip.gpioa.config(other), 0x4) << "PA" << other << " untouched";
        }
    }

    // An input pulled up reads high until something outside pulls the line low.
    Pinor_Init(GPIOA, static_cast<char>(pin), PINOR_IN_PULL_UP);
    EXPECT_NE(Pinor_Read(GPIOA, static_cast<char>(pin)), 0);
    chip.gpioa.drive(pin, false);
    EXPECT_EQ(Pinor_Read(GPIOA, static_cast<char>(pin)), 0);
    chip.gpioa.release(pin);
    EXPECT_NE(Pinor_Read(GPIOA, static_cast<char>(pin)), 0);
}

INSTANTIATE_TEST_SUITE_P(Pins, PortakPinFields, ::testing::Values(0, 6, 7, 8, 9, 15),
                         [](const auto &info) { return "PA" + std::to_string(info.param); });

}  // namespace
