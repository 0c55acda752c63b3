/*
 * Parses a VCD text stream and reports it to a CaptureSink. read_vcd calls run, which pulls
 * whitespace-separated tokens, while read_line refills the text a line at a time. Up to
 * $enddefinitions a token opens a declaration, which fills the header and the map from wire codes
 * to channel bits; after it a token is a time or a change, folded into one word of levels. The
 * sink gets the header first, then the levels when they differ as time moves on, and the end time
 * last. Malformed input ends the parse with a CaptureError that names the line.
 */
#include <cctype>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "check/capture.h"

namespace check {

namespace {

// The timescale's unit in seconds' fractions: 10^-exp.
struct Unit {
    const char *name;
    int exp;
};
constexpr Unit kUnits[] = {{"s", 0}, {"ms", 3}, {"us", 6}, {"ns", 9}, {"ps", 12}, {"fs", 15}};

class VcdParser {
  public:
    VcdParser(std::istream &in, const std::string &name, CaptureSink &sink)
        : in_(in), name_(name), sink_(sink) {}

    void run();

  private:
    [[noreturn]] void error(const std::string &what) const {
        throw CaptureError(name_ + ":" + std::to_string(line_) + ": " + what);
    }
    bool next(std::string &token);
    bool read_line();
    static constexpr size_t kLongestLine = 1 << 20;
    std::string until_end(const std::string &keyword);
    void declaration(const std::string &keyword);
    void variable();
    void timescale(const std::string &text);
    void value(const std::string &token);
    void vector_value(const std::string &token);
    void set(const std::string &code, char v);

    std::istream &in_;
    const std::string &name_;
    CaptureSink &sink_;
    std::string text_;  // the line being read
    std::vector<char> buffer_;
    size_t pos_ = 0;
    uint64_t line_ = 0;

    CaptureHeader header_;
    std::unordered_map<std::string, int> codes_;    // one-bit wires' codes to their channels
    // Only the keys are looked up: a code found here is declared but unwatched, which tells its
    // changes from those of an undeclared code.
    std::unordered_map<std::string, bool> others_;  // wider variables' codes, ignored
    std::map<std::string, uint64_t> declared_at_;   // channel names, for overlaps
    bool definitions_done_ = false;
    bool timescale_seen_ = false;
    bool time_seen_ = false;
    uint64_t time_ = 0;
    uint64_t levels_ = 0, emitted_ = 0;
    // An emitted_ of 0 could mean every wire low or nothing sent yet; this tells the two apart, so
    // the first levels go out even when all are low.
    bool any_emitted_ = false;
};

// A line at a time, none longer than kLongestLine: a file of one endless line is refused, not
// held in memory.
bool VcdParser::read_line() {
    pos_ = 0;
    if (buffer_.empty())
        buffer_.resize(kLongestLine + 1);
    in_.getline(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    const auto got = static_cast<size_t>(in_.gcount());
    if (in_.bad())
        error("cannot be read");
    // getline sets failbit without eofbit when the buffer fills before a newline is found, and
    // gcount is then exactly kLongestLine.
    if (in_.fail() && !in_.eof()) {
        if (got >= kLongestLine) {
            ++line_;
            error("a line longer than " + std::to_string(kLongestLine) + " bytes");
        }
        return false;
    }
    // A last line without a newline also sets eofbit, but its bytes are counted and it is kept; an
    // end with nothing read stops the parser.
    if (got == 0 && in_.eof())
        return false;
    ++line_;
    // gcount counts the newline taken out, when there was one.
    const size_t length = std::strlen(buffer_.data()) < got ? std::strlen(buffer_.data()) : got;
    text_.assign(buffer_.data(), length);
    return true;
}

// Blank lines are passed over, and a statement may run across lines. When this returns true the
// token has at least one character, which value relies on when it looks at token[0].
bool VcdParser::next(std::string &token) {
    for (;;) {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        if (pos_ < text_.size()) {
            const size_t from = pos_;
            while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
            token.assign(text_, from, pos_ - from);
            return true;
        }
        if (!read_line())
            return false;
        pos_ = 0;
    }
}

std::string VcdParser::until_end(const std::string &keyword) {
    std::string all, token;
    for (;;) {
        if (!next(token))
            error("the file ends inside " + keyword + " (truncated?)");
        if (token == "$end")
            return all;
        if (!all.empty())
            all += ' ';
        all += token;
    }
}

// Turns the tick's length into a rate: "10 ns" splits into 10 and ns, whose exponent is 9, so 10^9
// / 10 gives 100000000 Hz. "10ns" gives the same, as blanks are dropped.
void VcdParser::timescale(const std::string &text) {
    size_t k = 0;
    while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])))
        ++k;
    const std::string number = text.substr(0, k);
    std::string unit;
    for (const char c : text.substr(k)) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            unit += c;
    }
    if (number != "1" && number != "10" && number != "100")
        error("$timescale '" + text + "': not 1, 10 or 100 of a unit");
    for (const Unit &u : kUnits) {
        if (unit != u.name)
            continue;
        uint64_t rate = 1;
        for (int e = 0; e < u.exp; ++e)
            rate *= 10;
        // Whole-number division: 1 s gives 1 Hz, but 10 s gives 1 / 10 = 0 and is refused below.
        // The check above leaves stoi nothing it could fail on.
        rate /= static_cast<uint64_t>(std::stoi(number));
        if (rate == 0)
            error("$timescale '" + text + "': coarser than a second");
        header_.rate_hz = rate;
        timescale_seen_ = true;
        return;
    }
    error("$timescale '" + text + "': unit not one of s, ms, us, ns, ps, fs");
}

void VcdParser::variable() {
    const uint64_t at = line_;
    std::string type, width, code, reference;
    if (!next(type) || !next(width) || !next(code) || !next(reference))
        error("the file ends inside $var (truncated?)");
    const std::string rest = until_end("$var");  // a bit range, if any
    if (width != "1") {
        others_[code] = true;
        return;
    }
    // Tested before the name, so an alias adds no channel and the wire keeps its first name.
    if (codes_.count(code) != 0)
        return;  // another name for a wire already declared
    const auto earlier = declared_at_.find(reference);
    if (earlier != declared_at_.end()) {
        error("channel '" + reference + "' declared again (first on line " +
              std::to_string(earlier->second) + "): overlapping channel names");
    }
    if (header_.channels.size() == kMostChannels)
        error("more than " + std::to_string(kMostChannels) + " one-bit wires");
    declared_at_[reference] = at;
    // The index is taken before push_back, so it matches the name's place in the header. It is
    // also the wire's bit in levels_: the third wire gets index 2, mask 4.
    codes_[code] = static_cast<int>(header_.channels.size());
    header_.channels.push_back(reference);
    (void)rest;
}

void VcdParser::declaration(const std::string &keyword) {
    if (keyword == "$var") {
        variable();
    } else if (keyword == "$timescale") {
        timescale(until_end(keyword));
    } else if (keyword == "$enddefinitions") {
        until_end(keyword);
        // $timescale and $var may come in either order, so both are checked here, before the sink
        // is given the header.
        if (!timescale_seen_)
            error("no $timescale before $enddefinitions");
        if (header_.channels.empty())
            error("no one-bit wire declared");
        definitions_done_ = true;
        sink_.header(header_);
    } else {
        until_end(keyword);  // $date, $version, $comment, $scope, $upscope
    }
}

// Changes levels_ only; value and run decide when the sink hears of it. An unknown level, x, is
// taken as low.
void VcdParser::set(const std::string &code, char v) {
    const auto it = codes_.find(code);
    if (it == codes_.end()) {
        if (others_.count(code) != 0)
            return;
        error("a change of '" + code + "', which no $var declares");
    }
    const uint64_t bit = uint64_t{1} << it->second;
    if (v == '1')
        levels_ |= bit;
    else if (v == '0' || v == 'x' || v == 'X')
        levels_ &= ~bit;
    // z: nothing drives the wire; it keeps what it read last.
}

// Here the code is a token of its own, unlike in "1!". A one-bit wire written as a vector takes
// the last digit, the least significant: "b0001 !" sets it high. Real numbers are read past once
// their code is known.
void VcdParser::vector_value(const std::string &token) {
    std::string code;
    if (!next(code))
        error("the file ends after '" + token + "' (truncated?)");
    if (token[0] == 'r' || token[0] == 'R' || codes_.count(code) == 0) {
        if (codes_.count(code) == 0 && others_.count(code) == 0)
            error("a change of '" + code + "', which no $var declares");
        return;
    }
    if (token.size() < 2)
        error("'" + token + "' carries no value");
    set(code, token.back());
}

void VcdParser::value(const std::string &token) {
    const char c = token[0];
    if (c == '#') {
        uint64_t t = 0;
        // At most 18 digits may follow the '#', so the sum stays below 10^18 and cannot overflow
        // 64 bits.
        if (token.size() < 2 || token.size() > 19)
            error("'" + token + "': not a time");
        for (size_t k = 1; k < token.size(); ++k) {
            if (!std::isdigit(static_cast<unsigned char>(token[k])))
                error("'" + token + "': not a time");
            t = t * 10 + static_cast<uint64_t>(token[k] - '0');
        }
        if (time_seen_ && t < time_)
            error("time " + token.substr(1) + " before the one earlier, " + std::to_string(time_));
        // Levels are sent when time moves past time_, so changes at one time are merged: if a wire
        // was last sent low, "#5 1! 0! #9" sends nothing for it. This must come before time_ is
        // overwritten, because the levels hold from the old time.
        if (time_seen_ && t > time_ && (!any_emitted_ || levels_ != emitted_)) {
            sink_.levels(time_, levels_);
            emitted_ = levels_;
            any_emitted_ = true;
        }
        time_ = t;
        time_seen_ = true;
        return;
    }
    if (c == '$') {
        if (token == "$comment")
            until_end(token);
        // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end hold plain changes.
        return;
    }
    if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
        vector_value(token);
        return;
    }
    if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
        if (token.size() < 2)
            error("'" + token + "': a value with no wire");
        if (!time_seen_)
            error("a change before any time");
        set(token.substr(1), c);
        return;
    }
    error("'" + token.substr(0, 40) + "': neither a time nor a change");
}

void VcdParser::run() {
    std::string token;
    while (next(token)) {
        if (!definitions_done_) {
            if (token.empty() || token[0] != '$')
                error("'" + token.substr(0, 40) + "' outside a declaration");
            declaration(token);
        } else {
            value(token);
        }
    }
    if (!definitions_done_)
        error("the file ends before $enddefinitions (truncated?)");
    // No later time pushes out the last changes, so they go out here, ahead of end. A file with no
    // times or changes still sends one all-low report at time 0.
    if (!any_emitted_ || levels_ != emitted_)
        sink_.levels(time_, levels_);
    sink_.end(time_);
}

}  // namespace

void read_vcd(std::istream &in, const std::string &name, CaptureSink &sink) {
    VcdParser(in, name, sink).run();
}

}  // namespace check
