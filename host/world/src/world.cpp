#include "world/world.h"

#include <algorithm>
#include <cmath>

namespace world {

namespace {
WindSample first_wind(TrueWind &wind) {
    return wind.next(0.0);
}
}  // namespace

World::World(const Params &params, Profile wind_from_deg, Profile wind_mps, std::vector<Gust> gusts,
             uint64_t seed)
    : params_(params),
      wind_(std::move(wind_from_deg), std::move(wind_mps), std::move(gusts), params, seed),
      hull_(params),
      vane_(params, 0.0, wind_.strongest()),
      sail_(params),
      roll_(params, wind_.strongest()) {
    // The vane stands in the wind at reset, the sail slack, the boat upright.
    const WindSample wind = first_wind(wind_);
    vane_ = Vane(params, wrap_deg(wind.from_deg), wind_.strongest());
    publish(wind);
}

bool World::hand_on(double t_s) const {
    return params_.hand_turn && t_s > params_.hand_turn_start_s &&
           t_s <= params_.hand_turn_start_s + params_.hand_turn_s;
}

// The hull first, then what rides on it at its new heading: the vane, then the sail's forces on
// the roll. Each takes the others as they stand after their own step.
void World::step(const Inputs &in) {
    ++steps_;
    const double t = static_cast<double>(steps_) * kStep;
    const WindSample wind = wind_.next(t);
    hull_.step(in.motor_duty, in.motor_clockwise);
    const double heading = hull_.heading_deg(), rate = hull_.rate_dps();
    if (hand_on(t)) {
        // The short way round to the index and a little past it, smoothly from rest to rest;
        // then the wind takes the vane back.
        if (!hand_on(t - kStep)) {
            hand_from_deg_ = vane_.on_hull_deg(heading);
            const double to_index = wrap_deg(params_.vane_index_awa_deg - hand_from_deg_);
            hand_travel_deg_ = to_index + (to_index < 0 ? -kHandPastIndexDeg : kHandPastIndexDeg);
        }
        const double s = (t - params_.hand_turn_start_s) / params_.hand_turn_s;
        const double turned = 0.5 * hand_travel_deg_ * (1.0 - std::cos(M_PI * s));
        const double rate_on_hull =
            0.5 * hand_travel_deg_ * M_PI * std::sin(M_PI * s) / params_.hand_turn_s;
        vane_.hold(hand_from_deg_ + turned, rate_on_hull, heading, rate);
    } else {
        vane_.step(wind.from_deg, wind.mps, rate);
    }
    // The servo's arm slews towards the position its pulses command.
    const double slew = kServoSlewDps * kStep;
    servo_arm_deg_ += std::clamp(in.servo_deg - servo_arm_deg_, -slew, slew);
    const double awa = wrap_deg(wind.from_deg - heading);
    // The rig's damping of the roll: how the moment falls as the rig rolls faster.
    const double cross = roll_.rate() * params_.ce_height_m;
    const double faster = kRateProbe * params_.ce_height_m;
    const double probed =
        sail_.forces(servo_arm_deg_, awa, wind.mps, roll_.cos_heel(), cross + faster)
            .heeling_moment_nm;
    state_.sail = sail_.forces(servo_arm_deg_, awa, wind.mps, roll_.cos_heel(), cross);
    roll_.step(state_.sail.heeling_moment_nm,
               (state_.sail.heeling_moment_nm - probed) / kRateProbe);
    publish(wind);
}

void World::set_wind_from(double from_deg) {
    wind_.take_over_direction(state_.t_s, from_deg);
}

std::optional<std::string> World::hold_wind(const TrueWind &before) {
    const double strongest = wind_.strongest();
    if (auto problem = params_problem(params_, strongest)) {
        wind_ = before;
        return problem;
    }
    vane_.follow_up_to(strongest);
    roll_.follow_up_to(strongest);
    return std::nullopt;
}

std::optional<std::string> World::set_wind_mps(double mps) {
    const TrueWind before = wind_;
    wind_.take_over_speed(state_.t_s, mps);
    return hold_wind(before);
}

std::optional<std::string> World::gust() {
    const TrueWind before = wind_;
    Gust g;
    g.t_s = state_.t_s;
    g.rise_s = params_.live_gust_rise_s;
    g.hold_s = params_.live_gust_hold_s;
    g.fall_s = params_.live_gust_fall_s;
    g.extra_mps = (params_.live_gust_factor - 1.0) * wind_.mean_mps(state_.t_s);
    wind_.add_gust(g);
    return hold_wind(before);
}

void World::publish(const WindSample &wind) {
    const double heading = hull_.heading_deg();
    state_.t_s = static_cast<double>(steps_) * kStep;
    state_.heading_deg = heading;
    state_.turn_rate_dps = hull_.rate_dps();
    state_.wind_from_deg = wind.from_deg;
    state_.wind_mps = wind.mps;
    state_.awa_deg = wrap_deg(wind.from_deg - heading);
    state_.vane_deg = vane_.on_hull_deg(heading) - params_.vane_index_awa_deg;
    state_.heel_deg = roll_.heel_deg();
    state_.roll_rate_dps = roll_.rate() * 180.0 / M_PI;
    state_.accel = roll_.accelerometer();
    state_.knocked_down = roll_.knocked_down();
    state_.capsizes = roll_.capsizes();
}

}  // namespace world
