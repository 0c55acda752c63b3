/*
 * Produces the wind for each step of the world by adding live gusts to a speed and a direction
 * curve and laying seeded turbulence over the result. The curves and the gust list keep cursors
 * that only move forward, so TrueWind::next has to be called with times that never go back, once
 * per step, as each call also advances the turbulence. Taking over a curve replaces it with a
 * short ramp from its present value. The bound from strongest reads the same curves and gusts
 * without advancing anything.
 */
#include "world/wind.h"

#include <algorithm>
#include <cmath>

namespace world {

Profile::Profile(std::vector<std::pair<double, double>> points) : points_(std::move(points)) {}

double Profile::at(double t_s) {
    if (points_.empty())
        return 0.0;
    // Using <= passes over points that share a time, so a pair of them makes a jump to the later
    // value. It also leaves the next point strictly after t_s, hence t1 - t0 below is above zero.
    while (segment_ + 1 < points_.size() && points_[segment_ + 1].first <= t_s)
        ++segment_;
    const auto &[t0, v0] = points_[segment_];
    if (segment_ + 1 == points_.size() || t_s <= t0)
        return v0;
    const auto &[t1, v1] = points_[segment_ + 1];
    return v0 + (v1 - v0) * (t_s - t0) / (t1 - t0);
}

double Profile::largest() const {
    double m = points_.empty() ? 0.0 : points_[0].second;
    for (const auto &p : points_)
        m = std::max(m, p.second);
    return m;
}

double Profile::smallest() const {
    double m = points_.empty() ? 0.0 : points_[0].second;
    for (const auto &p : points_)
        m = std::min(m, p.second);
    return m;
}

uint64_t Random::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Random::uniform() {
    // The top 53 bits plus a half, over 2^53: the half keeps the result above zero, so the
    // logarithm in normal() stays finite.
    return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0;
}

double Random::normal() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // One pair of uniforms yields two normals, the second kept for the next call. The draws stand
    // in separate statements because their order decides the sequence a seed gives.
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    const double a = 2.0 * M_PI * uniform();
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
}

TrueWind::TrueWind(Profile from_deg, Profile mps, std::vector<Gust> gusts, const Params &params,
                   uint64_t seed)
    : from_deg_(std::move(from_deg)),
      mps_(std::move(mps)),
      gusts_(std::move(gusts)),
      intensity_(params.turbulence_intensity),
      dir_sigma_deg_(params.turbulence_dir_deg),
      random_(seed) {
    std::stable_sort(gusts_.begin(), gusts_.end(),
                     [](const Gust &a, const Gust &b) { return a.t_s < b.t_s; });
    // An Ornstein-Uhlenbeck process stepped exactly: unit variance, correlation time tau.
    decay_ = std::exp(-kStep / params.turbulence_tau_s);
    // Keeps the variance at one, since decay^2 + spread^2 = 1. Starting from normal draws rather
    // than zero gives the turbulence its full strength from the first step.
    spread_ = std::sqrt(1.0 - decay_ * decay_);
    if (intensity_ > 0 || dir_sigma_deg_ > 0) {
        speed_turb_ = random_.normal();
        dir_turb_ = random_.normal();
    }
}

void TrueWind::add_gust(const Gust &gust) {
    // Those that have ended go, so that a button pressed all day keeps only the gusts that blow.
    gusts_.erase(gusts_.begin(), gusts_.begin() + static_cast<long>(first_live_));
    first_live_ = 0;
    // Kept in order of start among those still to end.
    auto at = std::upper_bound(gusts_.begin() + static_cast<long>(first_live_), gusts_.end(), gust,
                               [](const Gust &a, const Gust &b) { return a.t_s < b.t_s; });
    gusts_.insert(at, gust);
}

namespace {
// With 5 m/s per second, 4 to 9 m/s takes 1 s. If the target equals the present value both points
// share a time, and Profile::at goes straight to the last. Angles are not wrapped: 170 to -170
// runs back through 0.
Profile ramp_from(Profile &now, double t_s, double to, double rate) {
    const double from = now.at(t_s);
    return Profile({{t_s, from}, {t_s + std::fabs(to - from) / rate, to}});
}
}  // namespace

void TrueWind::take_over_direction(double t_s, double from_deg) {
    from_deg_ = ramp_from(from_deg_, t_s, from_deg, kShiftDegPerS);
}

void TrueWind::take_over_speed(double t_s, double mps) {
    mps_ = ramp_from(mps_, t_s, std::clamp(mps, 0.0, kMaxWindMps), kFreshenMpsPerS);
}

namespace {
// 0 to 1 and back: a half-cosine up, a hold, a half-cosine down.
double gust_shape(const Gust &g, double t) {
    const double s = t - g.t_s;
    if (s <= 0)
        return 0.0;
    // Each ramp divides only after finding time left in it, so a rise or fall of zero is a plain
    // jump.
    if (s < g.rise_s)
        return 0.5 - 0.5 * std::cos(M_PI * s / g.rise_s);
    if (s <= g.rise_s + g.hold_s)
        return 1.0;
    const double f = s - g.rise_s - g.hold_s;
    if (f < g.fall_s)
        return 0.5 + 0.5 * std::cos(M_PI * f / g.fall_s);
    return 0.0;
}
double gust_end(const Gust &g) {
    return g.t_s + g.rise_s + g.hold_s + g.fall_s;
}
}  // namespace

double TrueWind::gusts_at(double t_s, double &shift_deg) {
    // A gust that has ended leaves the front only once all before it have: overlapping gusts
    // are summed.
    while (first_live_ < gusts_.size() && gust_end(gusts_[first_live_]) <= t_s)
        ++first_live_;
    double extra = 0;
    shift_deg = 0;
    // The order by start lets the loop stop at the first gust yet to begin. An ended one still
    // waiting behind a longer gust adds nothing, its shape being 0.
    for (size_t k = first_live_; k < gusts_.size() && gusts_[k].t_s < t_s; ++k) {
        const double f = gust_shape(gusts_[k], t_s);
        extra += f * gusts_[k].extra_mps;
        shift_deg += f * gusts_[k].shift_deg;
    }
    return extra;
}

WindSample TrueWind::next(double t_s) {
    double shift = 0;
    const double mean = mps_.at(t_s) + gusts_at(t_s, shift);
    // Both values are drawn even if just one is in use, so switching one off leaves the other's
    // sequence unchanged.
    if (intensity_ > 0 || dir_sigma_deg_ > 0) {
        const double b = kTurbulenceBound;
        speed_turb_ = std::clamp(decay_ * speed_turb_ + spread_ * random_.normal(), -b, b);
        dir_turb_ = std::clamp(decay_ * dir_turb_ + spread_ * random_.normal(), -b, b);
    }
    // The turbulence scales the gusts as well as the curve. At intensity 0.5 and -4 deviations the
    // factor is -1, which the lower limit turns into a calm.
    const double mps = std::clamp(mean * (1.0 + intensity_ * speed_turb_), 0.0, kMaxWindMps);
    return {from_deg_.at(t_s) + shift + dir_sigma_deg_ * dir_turb_, mps};
}

double TrueWind::strongest() const {
    // Gusts may all overlap: their sum bounds them.
    double extra = 0;
    // Lulls count as zero, since they need not coincide with the peak. A 5 m/s curve with a 2 m/s
    // gust at intensity 0.1 gives 7 * 1.4 = 9.8 m/s. The sum is not cut at kMaxWindMps, so
    // params_problem can refuse it.
    for (size_t k = first_live_; k < gusts_.size(); ++k)
        extra += std::max(0.0, gusts_[k].extra_mps);
    return (mps_.largest() + extra) * (1.0 + intensity_ * kTurbulenceBound);
}

}  // namespace world
