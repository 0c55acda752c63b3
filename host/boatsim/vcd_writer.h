// A value change dump (IEEE 1364) of one-bit wires, as GTKWave and sigrok read it: a header that
// declares the wires, their levels at time 0 in $dumpvars, then each change under its time in
// nanoseconds.
#ifndef BOATSIM_VCD_WRITER_H
#define BOATSIM_VCD_WRITER_H

#include <ostream>
#include <string>
#include <vector>

#include "vchip/time.h"

namespace boatsim {

class VcdWriter {
  public:
    struct Wire {
        std::string name;
        bool initial;
    };
    // Writes the header and the initial levels.
    VcdWriter(std::ostream &out, const std::string &scope, const std::vector<Wire> &wires);

    // Wire `index` took `level` at `t`. Times must not go back; a change at an earlier time than
    // the last written is put at the last time (it cannot happen with a scheduler's clock).
    void change(size_t index, bool level, vchip::Time t);
    // The closing time stamp, so that viewers show the run to its end.
    void finish(vchip::Time t);

  private:
    void stamp(vchip::Time t);

    std::ostream &out_;
    std::vector<std::string> codes_;
    std::vector<bool> levels_;
    uint64_t last_ns_ = 0;
};

}  // namespace boatsim

#endif
