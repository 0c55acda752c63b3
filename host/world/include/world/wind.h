// The true wind over the water: direction and speed as curves of time, gusts on top, and seeded
// turbulence, all in simulated time. Direction is where the wind blows from, in degrees
// clockwise from the boat's heading at reset.
#ifndef WORLD_WIND_H
#define WORLD_WIND_H

#include <cstdint>
#include <utility>
#include <vector>

#include "world/params.h"

namespace world {

// Linear between its points (seconds, value), constant before the first and after the last.
// Read at times that never go back, so each read costs the same however long the curve.
class Profile {
  public:
    Profile() = default;
    explicit Profile(std::vector<std::pair<double, double>> points);
    double at(double t_s);
    double largest() const;  // over all time
    double smallest() const;

  private:
    std::vector<std::pair<double, double>> points_;
    size_t segment_ = 0;
};

// A gust: the wind rises by `extra_mps` over `rise_s` in a smooth (half-cosine) ramp, holds for
// `hold_s` and falls back over `fall_s`, its direction veering by `shift_deg` alongside (a squall
// is a long gust with a shift).
struct Gust {
    double t_s = 0, rise_s = 1, hold_s = 1, fall_s = 1;
    double extra_mps = 0;
    double shift_deg = 0;
};

// A draw from the run's seed: splitmix64 for the bits, Box-Muller for the normals, so that the
// same seed gives the same wind on every library.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform();  // in (0, 1)
    double normal();

  private:
    uint64_t state_;
    double spare_ = 0;
    bool has_spare_ = false;
};

struct WindSample {
    double from_deg;
    double mps;
};

class TrueWind {
  public:
    // Turbulence never takes the wind further than this many of its standard deviations.
    static constexpr double kTurbulenceBound = 4.0;

    TrueWind(Profile from_deg, Profile mps, std::vector<Gust> gusts, const Params &params,
             uint64_t seed);
    // The wind at `t_s`, steps of the world apart: the turbulence moves on once per call.
    WindSample next(double t_s);
    // The strongest wind the curve, the gusts yet to end and the turbulence can blow together.
    double strongest() const;
    void add_gust(const Gust &gust);  // from now on; the live view's button
    // From `t_s` on the wind leaves its curves: its direction and speed move to these as fast as a
    // wind shifts (kShiftDegPerS, kFreshenMpsPerS) and hold there. The live view's sliders.
    static constexpr double kShiftDegPerS = 90.0, kFreshenMpsPerS = 5.0;
    void take_over_direction(double t_s, double from_deg);
    void take_over_speed(double t_s, double mps);
    double mean_mps(double t_s) { return mps_.at(t_s); }  // the curve's, without gusts

  private:
    double gusts_at(double t_s, double &shift_deg);

    Profile from_deg_, mps_;
    std::vector<Gust> gusts_;  // by start
    size_t first_live_ = 0;    // gusts before this one have ended
    double intensity_, dir_sigma_deg_;
    double decay_, spread_;  // the turbulence's factors per step
    double speed_turb_ = 0, dir_turb_ = 0;
    Random random_;
};

}  // namespace world

#endif
