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

// Stamps come in order and mostly within the same millisecond: its digits are written once,
// and each stamp adds the six below it from a table of digit pairs.
void VcdWriter::stamp(vchip::Time t) {
    const uint64_t ns = t / vchip::kNs;
    if (ns <= last_ns_)
        return;
    last_ns_ = ns;
    char *at = buffer_.data() + used_;
    char *const end = buffer_.data() + buffer_.size();
    *at++ = '#';
    const uint64_t high = ns / kLowSpan;
    if (high == 0) {
        at = std::to_chars(at, end, ns).ptr;
    } else {
        if (high != prefix_of_) {
            prefix_size_ = static_cast<size_t>(
                std::to_chars(prefix_.data(), prefix_.data() + prefix_.size(), high).ptr -
                prefix_.data());
            prefix_of_ = high;
        }
        // All of the prefix's room at once, a copy of fixed size: what lies past its digits is
        // overwritten next, and an entry has room for it.
        static_assert(1 + std::tuple_size<decltype(prefix_)>::value + 6 + 1 <= kEntryRoom);
        std::memcpy(at, prefix_.data(), prefix_.size());
        at += prefix_size_;
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        auto low = static_cast<uint32_t>(ns - high * kLowSpan);
        for (int pair = 2; pair >= 0; --pair) {
            std::memcpy(at + 2 * pair, kPairs + 2 * (low % 100), 2);
            low /= 100;
        }
        at += 6;
    }
    *at++ = '\n';
    used_ = static_cast<size_t>(at - buffer_.data());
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
