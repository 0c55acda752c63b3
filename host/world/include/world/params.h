// The boat's and the world's settings: each with its unit, its allowed range and its default, and
// where the default comes from. Defaults describe a model yacht of about 1 m (the International
// One Metre class) on its turntable; "estimate" marks a figure no source gives.
#ifndef WORLD_PARAMS_H
#define WORLD_PARAMS_H

#include <optional>
#include <string>

namespace world {

// The world advances in steps of this many seconds of simulated time, always the same: 50 a
// second, which the devices read as a motion linear over each step (the accelerometer samples at
// 100 Hz in between), 85 steps to a roll period and several to the vane's quickest swing in a
// moderate wind; a step costs about 0.2 us, a few per cent of what the firmware's own second
// costs the host build. The lags are linear and stepped exactly for their input held
// over a step, which holds at any time constant. The two oscillators, the vane and the roll, take
// the trapezoidal rule, linearly implicit: the step's end enters its own accelerations, with the
// roll's righting moment linearised about the step's start, so each step is a closed-form solve.
// For a linear oscillator that rule is stable at every frequency and damping (A-stable) and keeps
// an undamped swing's energy exactly; what the step costs is phase, (w h)^2 / 12 per radian. So
// each oscillator takes as many equal sub-steps of the world's step as keep w h within
// kOscillatorStep at the strongest wind the run can blow, a number fixed for the run (under 2 %
// of phase); settings that would need more than kMostSubSteps, an oscillation too fast for the
// world to follow, are refused (see params_problem).
constexpr double kStep = 0.02;
constexpr double kOscillatorStep = 0.5;
constexpr int kMostSubSteps = 32;
// Equal sub-steps of kStep that keep an oscillator of `w` rad/s within kOscillatorStep.
int sub_steps(double w);

// Gravity: standard acceleration (CGPM 1901), m/s^2.
constexpr double kGravity = 9.80665;
// Air density: International Standard Atmosphere, sea level, 15 degC, kg/m^3.
constexpr double kAirDensity = 1.225;
// The strongest wind a world may blow, m/s: above force 12, far past the 18 m/s in which the
// smallest rig of the class still sails.
constexpr double kMaxWindMps = 40.0;

struct Params {
    // Sail and rig.
    double sail_area_m2 = 0.6;
    double ce_height_m = 0.94;
    double boom_min_deg = 5.0;
    double boom_max_deg = 90.0;
    // Hull, ballast and roll.
    double displacement_kg = 4.0;
    double ballast_kg = 2.5;
    double bulb_depth_m = 0.40;
    double roll_damping_ratio = 0.1;
    double knockdown_deg = 90.0;
    double accel_height_m = 0.05;
    // Turntable.
    double turn_rate_dps = 90.0;
    double motor_tau_s = 0.03;
    double turn_tau_s = 0.25;
    // Vane.
    double vane_wavelength_m = 1.5;
    double vane_damping_ratio = 0.6;
    double vane_index_awa_deg = 180.0;
    // The hand that turns the vane through its index at the start, the short way round.
    double hand_turn_start_s = 0.1;
    double hand_turn_s = 0.6;
    // Turbulence.
    double turbulence_intensity = 0.0;
    double turbulence_dir_deg = 0.0;
    double turbulence_tau_s = 2.0;
    // The gust the live view's button adds.
    double live_gust_factor = 1.5;
    double live_gust_rise_s = 1.0;
    double live_gust_hold_s = 3.0;
    double live_gust_fall_s = 2.0;

    // Not numbers: the mounting and the start.
    bool sheet_out_at_short_pulse = true;  // the servo's 1 ms end pays the sheet out
    bool hand_turn = true;
};

struct ParamInfo {
    const char *key;
    const char *unit;
    double min, max;
    double Params::*field;
    const char *source;
};

// Every numeric setting, in the order the scenario reference lists them.
const ParamInfo *param_table(int &count);
const ParamInfo *find_param(const std::string &key);

// The first setting that is NaN or outside its range, or a combination the integrator cannot
// hold, as "key: expected ..."; none when all hold. `max_wind_mps` is the strongest wind the run
// can blow (curves, gusts and turbulence together).
std::optional<std::string> params_problem(const Params &p, double max_wind_mps);

}  // namespace world

#endif
