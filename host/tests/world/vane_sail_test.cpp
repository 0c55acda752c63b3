// The vane's swing into the wind and the sail's sheet, against their closed forms.
#include <gtest/gtest.h>

#include <cmath>

#include "world/sail.h"
#include "world/vane.h"

namespace world {
namespace {

struct Swing {
    double peak_deg = 0;  // furthest past the new wind
    double settle_s = 0;  // from the shift until it stays within 2 % of the shift
};

// The hull held still; the wind veers by `shift` at once.
Swing swing_after_shift(const Params &p, double mps, double from, double shift) {
    Vane vane(p, from, mps);
    Swing s;
    for (int n = 1; n <= 2000; ++n) {
        vane.step(from + shift, mps, 0.0);
        const double error = wrap_deg(vane.absolute_deg() - (from + shift));
        s.peak_deg = std::max(s.peak_deg, error * (shift > 0 ? 1 : -1));
        if (std::fabs(error) > 0.02 * std::fabs(shift))
            s.settle_s = n * kStep;
    }
    return s;
}

TEST(Vane, SwingsOvershootsALittleAndSettlesAsASecondOrderRotor) {
    for (const double mps : {3.0, 6.0, 12.0}) {
        Params p;
        const double w = Vane::natural_frequency(mps, p.vane_wavelength_m);
        // The bearing's friction adds its own share to the damping ratio.
        const double z = p.vane_damping_ratio + 1.0 / (2.0 * w * Vane::kBearingTauS);
        const Swing s = swing_after_shift(p, mps, 0.0, 30.0);
        const double overshoot = 30.0 * std::exp(-M_PI * z / std::sqrt(1 - z * z));
        EXPECT_NEAR(s.peak_deg, overshoot, 0.05 * overshoot) << mps;
        EXPECT_GT(s.peak_deg, 0.5);  // it does not jump, nor creep
        // Settling inside a band: between the envelope's bounds for 2 %.
        EXPECT_LT(s.settle_s, 4.5 / (z * w)) << mps;
        EXPECT_GT(s.settle_s, 2.0 / (z * w)) << mps;
    }
    Params p;
    EXPECT_NEAR(swing_after_shift(p, 4.0, 0, 30).settle_s * 4.0,
                swing_after_shift(p, 8.0, 0, 30).settle_s * 8.0, 0.1);  // time ~ 1 / wind
}

TEST(Vane, TakesTheShortWayRoundAndRestsInACalm) {
    Params p;
    Vane vane(p, 170.0, 6.0);
    double lowest = 170.0;
    for (int n = 0; n < 500; ++n) {
        vane.step(-170.0, 6.0, 0.0);  // 20 degrees clockwise, across the stern
        lowest = std::min(lowest, vane.absolute_deg());
    }
    EXPECT_NEAR(vane.absolute_deg(), 190.0, 0.01);
    EXPECT_GE(lowest, 170.0 - 1e-9);
    // No wind: nothing turns it, however far the wind's direction says; the bearing drags it
    // along with a turning hull.
    Vane calm(p, 0.0, 0.0);
    for (int n = 0; n < 2000; ++n)
        calm.step(90.0, 0.0, 30.0);
    EXPECT_NEAR(calm.rate_dps(), 30.0, 0.01);
}

TEST(Sail, TheSheetHoldsInTensionOnly) {
    Params p;
    Sail sail(p);
    const double out = sail.sheet_limit_deg(0), in = sail.sheet_limit_deg(180);
    EXPECT_NEAR(out, p.boom_max_deg, 1e-9);
    EXPECT_NEAR(in, p.boom_min_deg, 1e-9);
    EXPECT_GT(sail.sheet_limit_deg(60), sail.sheet_limit_deg(120));  // pays out towards 1 ms
    // Wind abeam from starboard, sheet out: the boom goes to port as far as the sheet lets it.
    SailForces f = sail.forces(0, 90, 5, 1.0);
    EXPECT_NEAR(f.boom_deg, -p.boom_max_deg, 1e-9);
    EXPECT_NEAR(f.aoa_deg, 0.0, 1e-9);
    // Wind close on the bow: a sheet longer than the wind's angle cannot push the boom out, it
    // lies along the wind and the sail weathervanes, with no lift and little force.
    f = sail.forces(60, -25, 5, 1.0);
    EXPECT_NEAR(f.boom_deg, 25.0, 1e-9);
    EXPECT_NEAR(f.aoa_deg, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(f.lift_coeff, 0.0);
    // The other mounting pays out at the 2 ms end.
    p.sheet_out_at_short_pulse = false;
    EXPECT_NEAR(Sail(p).sheet_limit_deg(180), p.boom_max_deg, 1e-9);
}

TEST(Sail, LettingTheSheetGoOnABeatTakesTheHeelingMomentAway) {
    Params p;
    Sail sail(p);
    for (const double awa : {40.0, -40.0, 60.0}) {
        const SailForces held = sail.forces(180, awa, 8, 1.0);
        const SailForces let_go = sail.forces(0, awa, 8, 1.0);
        EXPECT_GT(std::fabs(held.heeling_moment_nm), 5.0) << awa;
        EXPECT_LT(std::fabs(let_go.heeling_moment_nm), 0.1 * std::fabs(held.heeling_moment_nm));
        // Wind from starboard heels to port, and the other way round.
        EXPECT_LT(held.heeling_moment_nm * awa, 0.0);
        EXPECT_LT(std::fabs(let_go.drive_n), 0.1 * std::fabs(held.side_n));  // it flaps
    }
    // Lying down, the rig loses the cross wind.
    const double upright = sail.forces(180, 60, 8, 1.0).heeling_moment_nm;
    EXPECT_LT(std::fabs(sail.forces(180, 60, 8, std::cos(85 * M_PI / 180)).heeling_moment_nm),
              0.1 * std::fabs(upright));
}

TEST(Sail, CoefficientsFollowTheTableAndTurnOverPastTheBeam) {
    const struct {
        double aoa, lift, drag;
    } cases[] = {{0, 0, 0.1},      {10, 0.5, 0.1},   {25, 1.05, 0.3}, {30, 1.1, 0.4},
                 {90, 0, 1.95},    {150, -1.1, 0.4}, {180, 0, 0.1},   {-5, 0, 0.1},
                 {85, 0.1, 1.925}, {95, -0.1, 1.925}};
    for (const auto &c : cases) {
        EXPECT_NEAR(lift_coefficient(c.aoa), c.lift, 1e-12) << c.aoa;
        EXPECT_NEAR(drag_coefficient(c.aoa), c.drag, 1e-12) << c.aoa;
    }
}

}  // namespace
}  // namespace world
