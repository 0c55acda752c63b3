#include "vcd_writer.h"

namespace boatsim {

namespace {
// Identifier codes from the printable range, as short as the wire count allows.
std::string code_for(size_t index) {
    std::string code;
    do {
        code += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index > 0);
    return code;
}
}  // namespace

VcdWriter::VcdWriter(std::ostream &out, const std::string &scope, const std::vector<Wire> &wires)
    : out_(out) {
    out_ << "$version boatsim $end\n$timescale 1ns $end\n$scope module " << scope << " $end\n";
    for (size_t k = 0; k < wires.size(); ++k) {
        codes_.push_back(code_for(k));
        levels_.push_back(wires[k].initial);
        out_ << "$var wire 1 " << codes_[k] << ' ' << wires[k].name << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (size_t k = 0; k < wires.size(); ++k) {
        out_ << (levels_[k] ? '1' : '0') << codes_[k] << '\n';
    }
    out_ << "$end\n";
}

void VcdWriter::stamp(vchip::Time t) {
    const uint64_t ns = t / vchip::kNs;
    if (ns > last_ns_) {
        out_ << '#' << ns << '\n';
        last_ns_ = ns;
    }
}

void VcdWriter::change(size_t index, bool level, vchip::Time t) {
    if (levels_[index] == level)
        return;
    levels_[index] = level;
    stamp(t);
    out_ << (level ? '1' : '0') << codes_[index] << '\n';
}

void VcdWriter::finish(vchip::Time t) {
    stamp(t);
}

}  // namespace boatsim
