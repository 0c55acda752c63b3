// The world around the boat: the true wind, the hull on its turntable, the vane, the sail and
// the roll, stepped together in fixed steps of simulated time. The devices read it and drive it:
// the motor stage's duty and direction and the servo's position go in, the vane's angle on the
// hull and the accelerometer's axes come out. Nothing here reads a clock or draws from anything
// but the seed it is given.
#ifndef WORLD_WORLD_H
#define WORLD_WORLD_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/heel.h"
#include "world/hull.h"
#include "world/params.h"
#include "world/sail.h"
#include "world/vane.h"
#include "world/wind.h"

namespace world {

struct Inputs {
    double motor_duty = 0;  // 0 to 1
    bool motor_clockwise = false;
    double servo_deg = 0;  // the servo's position, 0 at its 1 ms end
};

// The world at one instant, in the units the trace shows.
struct State {
    double t_s = 0;
    double heading_deg = 0;  // unwrapped, clockwise from the heading at reset
    double turn_rate_dps = 0;
    double wind_from_deg = 0, wind_mps = 0;
    double awa_deg = 0;   // off the bow, -180 to 180, positive from starboard
    double vane_deg = 0;  // the vane on the hull from its index, unwrapped: the encoder's angle
    SailForces sail;
    double heel_deg = 0, roll_rate_dps = 0;
    Specific accel;
    bool knocked_down = false;
    uint64_t capsizes = 0;
};

class World {
  public:
    // The parameters must have passed params_problem.
    World(const Params &params, Profile wind_from_deg, Profile wind_mps, std::vector<Gust> gusts,
          uint64_t seed);
    void step(const Inputs &in);
    const State &state() const { return state_; }
    uint64_t steps() const { return steps_; }
    const Params &params() const { return params_; }
    TrueWind &wind() { return wind_; }
    const Roll &roll() const { return roll_; }
    double strongest_wind() const { return wind_.strongest(); }

    // The live view's hands on the wind, from the next step on (the true wind's take-overs). A
    // wind the world cannot step
    // stably (params_problem at the strongest it could then blow) is refused with the reason, and
    // the wind stays as it was. The vane and the roll take more sub-steps as the wind they must
    // follow grows, never fewer.
    void set_wind_from(double from_deg);
    std::optional<std::string> set_wind_mps(double mps);
    // A gust of the live_gust_* settings on the wind the curve blows now.
    std::optional<std::string> gust();

  private:
    bool hand_on(double t_s) const;
    std::optional<std::string> hold_wind(const TrueWind &before);
    void publish(const WindSample &wind);

    Params params_;
    TrueWind wind_;
    Hull hull_;
    Vane vane_;
    Sail sail_;
    Roll roll_;
    State state_;
    uint64_t steps_ = 0;
    // A standard hobby servo turns 60 degrees in about 0.15 s (estimate from common servo
    // figures at 4.8 V): its arm never moves faster than this.
    static constexpr double kServoSlewDps = 400.0;
    // The roll rate step, rad/s, over which the rig's damping is measured.
    static constexpr double kRateProbe = 0.01;
    double servo_arm_deg_ = 0;  // at the 1 ms end before any pulse
    // The hand takes the vane this far past its index, so that the index is crossed for sure.
    static constexpr double kHandPastIndexDeg = 10.0;
    double hand_from_deg_ = 0;  // where the vane stood on the hull when the hand took it
    double hand_travel_deg_ = 0;
};

}  // namespace world

#endif
