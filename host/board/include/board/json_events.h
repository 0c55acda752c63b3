// A quick reader of plain JSON that hands a SAX handler the very events nlohmann's parser would,
// in the same order, for the files it can vouch for. It vouches only for ASCII strings without
// escapes, numbers whose value it works out exactly as nlohmann's lexer does, and a document
// that is valid JSON throughout: on anything else (an escape, a byte above 0x7F, a syntax error,
// a number out of a double's normal range, a byte-order mark, a handler that refuses or throws)
// it says no, and the caller reads the text again with nlohmann's parser, whose events and
// errors are the ones that count. So the quick reader changes nothing that is seen, only the
// time a large file takes: nlohmann's lexer copies each token into a buffer and converts every
// number through the C library.
#ifndef BOARD_JSON_EVENTS_H
#define BOARD_JSON_EVENTS_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board {

namespace json_events_detail {

// The powers of ten a double holds exactly.
constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_space(char c) {
    // Every other character that follows a value is above the space: one comparison for them.
    return static_cast<unsigned char>(c) <= ' ' &&
           (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

template <class Handler>
class Reader {
  public:
    Reader(const std::string &text, Handler &handler)
        : at_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

    // The document, whole: false where the reader does not vouch for it.
    bool document() {
        if (!value())
            return false;
        while (!open_.empty()) {
            if (!(opened_ ? first() : after_value()))
                return false;
        }
        skip_space();
        return at_ == end_;
    }

  private:
    void skip_space() {
        while (at_ != end_ && is_space(*at_))
            ++at_;
    }

    // One value, or the opening of an array or an object, whose contents the loop in document()
    // reads: nesting costs no stack here.
    bool value() {
        skip_space();
        if (at_ == end_)
            return false;
        switch (*at_) {
            case '{':
            case '[':
                return open(*at_ == '[');
            case '"': {
                std::string s;
                return string(s) && handler_.string(s);
            }
            case 't':
                return literal("true") && handler_.boolean(true);
            case 'f':
                return literal("false") && handler_.boolean(false);
            case 'n':
                return literal("null") && handler_.null();
            default:
                return number();
        }
    }

    // An array or an object: its start, and its end at once when it is empty.
    bool open(bool array) {
        ++at_;
        constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
        if (!(array ? handler_.start_array(kUnknownSize) : handler_.start_object(kUnknownSize)))
            return false;
        skip_space();
        if (*at_ == (array ? ']' : '}')) {  // the text's closing NUL is neither
            ++at_;
            return array ? handler_.end_array() : handler_.end_object();
        }
        open_.push_back(array ? 1 : 0);
        opened_ = true;
        return true;
    }

    // A key of the innermost object, its colon, and the start of its value.
    bool key() {
        skip_space();
        std::string k;
        if (at_ == end_ || *at_ != '"' || !string(k))
            return false;
        if (!handler_.key(k))
            return false;
        skip_space();
        if (at_ == end_ || *at_ != ':')
            return false;
        ++at_;
        return value();
    }

    // The first element of the array or the object just opened (it has one).
    bool first() {
        opened_ = false;
        return open_.back() != 0 ? value() : key();
    }

    // After a value inside the innermost array or object: the next one, or its end.
    bool after_value() {
        skip_space();
        if (at_ == end_)
            return false;
        const bool array = open_.back() != 0;
        if (*at_ == ',') {
            ++at_;
            return array ? value() : key();
        }
        if (*at_ != (array ? ']' : '}'))
            return false;
        ++at_;
        open_.pop_back();
        return array ? handler_.end_array() : handler_.end_object();
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // Printable ASCII only, and no escape.
    bool string(std::string &out) {
        const char *from = ++at_;
        while (at_ != end_ && *at_ != '"') {
            const unsigned char c = static_cast<unsigned char>(*at_);
            if (c < 0x20 || c > 0x7F || c == '\\')
                return false;
            ++at_;
        }
        if (at_ == end_)
            return false;
        out.assign(from, at_);
        ++at_;
        return true;
    }

    // JSON's number grammar; the kind as nlohmann's lexer gives it: without a fraction or an
    // exponent, unsigned when it fits 64 bits, signed with a minus sign when it fits 64 bits,
    // otherwise a double. The text's closing NUL ends every run of digits.
    bool number() {
        const char *from = at_;
        const bool minus = *at_ == '-';
        at_ += minus ? 1 : 0;
        if (!is_digit(*at_))
            return false;
        uint64_t whole = 0;
        int digits = 0;  // in `whole`: past 19 it may have wrapped
        if (*at_ == '0') {
            ++at_;
        } else {
            for (; is_digit(*at_); ++at_, ++digits)
                whole = whole * 10 + uint64_t(*at_ - '0');
        }
        bool is_float = false;
        int exponent = 0;  // of ten, applied to the digits
        if (*at_ == '.') {
            is_float = true;
            ++at_;
            if (!is_digit(*at_))
                return false;
            for (; is_digit(*at_); ++at_, ++digits, --exponent)
                whole = whole * 10 + uint64_t(*at_ - '0');
        }
        if (*at_ == 'e' || *at_ == 'E') {
            is_float = true;
            ++at_;
            const bool negative = *at_ == '-';
            at_ += *at_ == '+' || *at_ == '-' ? 1 : 0;
            if (!is_digit(*at_))
                return false;
            int e = 0;
            for (; is_digit(*at_); ++at_)
                e = e < 100000 ? e * 10 + (*at_ - '0') : e;
            exponent += negative ? -e : e;
        }
        // 19 digits always fit; an integer's 20 when they do not wrap (the largest 64-bit value
        // has 20).
        const bool fits =
            digits <= 19 || (!is_float && digits == 20 && fits_20(from + (minus ? 1 : 0)));
        if (!is_float && fits) {
            if (!minus)
                return handler_.number_unsigned(whole);
            if (whole <= uint64_t{1} << 63)
                return handler_.number_integer(static_cast<int64_t>(0 - whole));
        }
        double v = 0;
        // Both exact in a double, so one rounding: the correctly rounded value, as strtod's.
        if (fits && whole == 0) {
            v = minus ? -0.0 : 0.0;  // whatever the exponent
        } else if (fits && whole <= uint64_t{1} << 53 && exponent >= -22 && exponent <= 22) {
            const double digits_value = static_cast<double>(whole);
            v = exponent < 0 ? digits_value / kExactTens[-exponent]
                             : digits_value * kExactTens[exponent];
            v = minus ? -v : v;
        } else {
            // Correctly rounded too; out of range (an infinity, or below the normal doubles,
            // where nlohmann keeps what strtod gives) is left to nlohmann.
            const auto [end, error] = std::from_chars(from, at_, v);
            if (error != std::errc() || end != at_ || !std::isnormal(v))
                return false;
        }
        return handler_.number_float(v, std::string(from, at_));  // its text, as nlohmann's
    }

    // Twenty digits from `d` (an integer's) are at most 2^64 - 1.
    static bool fits_20(const char *d) {
        return std::string_view(d, 20) <= std::string_view("18446744073709551615");
    }

    const char *at_;
    const char *end_;
    Handler &handler_;
    std::vector<char> open_;  // the arrays (1) and objects (0) open, innermost last
    bool opened_ = false;     // the innermost was opened last, and is not empty
};

}  // namespace json_events_detail

// The document's events, in nlohmann's order, to `handler` (nlohmann's SAX interface). False
// when the reader does not vouch for the text: the events given so far are then to be thrown
// away with the handler, and the text read again by nlohmann's parser. A handler's exception
// goes through.
template <class Handler>
bool read_json_events(const std::string &text, Handler &handler) {
    return json_events_detail::Reader<Handler>(text, handler).document();
}

}  // namespace board

#endif
