// The run as a picture: wind and sail angles, heel, the accelerometer's Z with its average and
// the release threshold, and the motor's signed duty, drawn by gnuplot from the trace CSV.
#ifndef BOATSIM_PLOT_H
#define BOATSIM_PLOT_H

#include <string>

namespace boatsim {

// gnuplot on PATH, where the plot needs it.
bool gnuplot_available();
// Draws `trace_csv` into `svg_path`. Throws OutputError when gnuplot fails.
void render_plot(const std::string &trace_csv, const std::string &svg_path,
                 const std::string &title);

}  // namespace boatsim

#endif
