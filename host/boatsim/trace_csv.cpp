/*
 * Formats one board observation as CSV text, the base columns first and the world's columns after
 * them when the observation carries a world.
 */
#include "trace_csv.h"

#include <cinttypes>
#include <cstdio>

namespace boatsim {

// Names and order must match the conversions in trace_row's first snprintf; nothing checks one
// against the other.
const char kTraceHeader[] =
    "t_s,vane_deg,tim2_cnt,wind_deg,sail_deg,moy,servo_pulse_ms,servo_period_ms,heel_deg,accel_z,"
    "motor_dir,motor_duty_pct,motor_freq_hz,battery_v,tx_bytes";
// The leading comma lets this follow kTraceHeader directly, as the world part of a row follows its
// base part.
const char kWorldTraceColumns[] =
    ",heading_deg,wind_from_deg,wind_mps,awa_deg,boom_deg,heeling_moment_nm,aoa_deg,drive_n,"
    "capsizes";

std::string trace_row(const board::Observation &o) {
    // A firmware variable the image has no symbol for leaves its column empty.
    char wind[16] = "", sail[16] = "", moy[16] = "";
    // An empty string still keeps its commas: no wind, sail 40 and moy 3 give ",,40,3,", so later
    // columns do not shift.
    if (o.wind_deg)
        std::snprintf(wind, sizeof wind, "%d", *o.wind_deg);
    if (o.sail_deg)
        std::snprintf(sail, sizeof sail, "%d", *o.sail_deg);
    if (o.moy)
        std::snprintf(moy, sizeof moy, "%" PRIu32, *o.moy);
    // Enough digits for a microsecond and a 0.1 us pulse, no more: the file stays readable.
    char row[256];
    std::snprintf(row, sizeof row,
                  "%.6f,%.3f,%u,%s,%s,%s,%.4f,%.4f,%.3f,%d,%d,%.2f,%.1f,%.3f,%" PRIu64, o.t_s,
                  o.vane_deg, static_cast<unsigned>(o.tim2_cnt), wind, sail, moy, o.servo_pulse_ms,
                  o.servo_period_ms, o.heel_deg, static_cast<int>(o.accel_z), o.motor_dir,
                  o.motor_duty_pct, o.motor_freq_hz, o.battery_v, o.tx_bytes);
    // Without a world the row ends here, matching kTraceHeader alone.
    if (!o.world)
        return row;
    const board::WorldView &w = *o.world;
    char more[256];
    std::snprintf(more, sizeof more, ",%.3f,%.3f,%.3f,%.3f,%.3f,%.4f,%.3f,%.3f,%" PRIu64,
                  w.heading_deg, w.wind_from_deg, w.wind_mps, w.awa_deg, w.boom_deg,
                  w.heeling_moment_nm, w.aoa_deg, w.drive_n, w.capsizes);
    return std::string(row) + more;
}

}  // namespace boatsim
