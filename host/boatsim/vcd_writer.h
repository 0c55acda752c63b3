// A value change dump (IEEE 1364) of one-bit wires, as GTKWave and sigrok read it: a header that
// declares the wires, their levels at time 0 in $dumpvars, then each change under its time in
// nanoseconds.
#ifndef BOATSIM_VCD_WRITER_H
#define BOATSIM_VCD_WRITER_H

#include <array>
#include <cstdint>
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
    ~VcdWriter();  // hands over what is still held
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Wire `index` took `level` at `t`. Times must not go back; a change at an earlier time than
    // the last written is put at the last time (it cannot happen with a scheduler's clock).
    void change(size_t index, bool level, vchip::Time t);
    // The closing time stamp, so that viewers show the run to its end; everything written is in
    // the stream after it.
    void finish(vchip::Time t);

  private:
    // A dense dump changes pins every microsecond or so: the text goes out in big writes, not a
    // stream call per change.
    static constexpr size_t kFlushAt = 256 * 1024;
    // Room for the longest entry: a stamp of 20 digits, or a level and an identifier code.
    static constexpr size_t kEntryRoom = 32;

    void stamp(vchip::Time t);
    void flush();

    std::ostream &out_;
    std::vector<std::string> codes_;
    std::vector<bool> levels_;
    uint64_t last_ns_ = 0;
    std::vector<char> buffer_;
    size_t used_ = 0;
    // The digits of the last stamp above its six lowest, and what they stand for (0: none yet).
    static constexpr uint64_t kLowSpan = 1'000'000;
    std::array<char, 20> prefix_{};
    size_t prefix_size_ = 0;
    uint64_t prefix_of_ = 0;
};

}  // namespace boatsim

#endif
