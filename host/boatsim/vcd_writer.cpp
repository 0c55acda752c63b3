#include "vcd_writer.h"

#include <charconv>
#include <cstring>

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
    : out_(out), buffer_(kFlushAt + kEntryRoom) {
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

VcdWriter::~VcdWriter() {
    flush();
}

void VcdWriter::flush() {
    if (used_ > 0)
        out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
}

void VcdWriter::stamp(vchip::Time t) {
    const uint64_t ns = t / vchip::kNs;
    if (ns > last_ns_) {
        char *at = buffer_.data() + used_;
        *at++ = '#';
        at = std::to_chars(at, buffer_.data() + buffer_.size(), ns).ptr;
        *at++ = '\n';
        used_ = static_cast<size_t>(at - buffer_.data());
        last_ns_ = ns;
    }
}

void VcdWriter::change(size_t index, bool level, vchip::Time t) {
    if (levels_[index] == level)
        return;
    levels_[index] = level;
    stamp(t);
    const std::string &code = codes_[index];
    if (used_ + code.size() + 2 > buffer_.size())
        flush();  // codes are a few characters: this only keeps a long one within the buffer
    buffer_[used_++] = level ? '1' : '0';
    std::memcpy(buffer_.data() + used_, code.data(), code.size());
    used_ += code.size();
    buffer_[used_++] = '\n';
    if (used_ >= kFlushAt)
        flush();
}

void VcdWriter::finish(vchip::Time t) {
    stamp(t);
    flush();
}

}  // namespace boatsim
