// The quick JSON reader against nlohmann's parser: for every text it vouches for, the very events
// nlohmann hands over; on every text it must leave to nlohmann (escapes, non-ASCII, syntax errors,
// numbers out of a double's normal range), no vouching at all.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "json_event_log.h"

namespace {

void expect_vouched(const std::string &text) {
    const BothReaders r(text);
    EXPECT_TRUE(r.quick_read) << text;
    EXPECT_TRUE(r.nlohmann_read) << text;
    EXPECT_EQ(r.quick.log, r.reference.log) << text;
}

TEST(JsonEvents, PlainDocumentsGiveNlohmannsEvents) {
    const char *const cases[] = {
        // Each kind of number as nlohmann's lexer tells them apart.
        "0",
        "-0",
        "7",
        "255",
        "-128",
        "18446744073709551615",
        "-9223372036854775808",
        "18446744073709551616",
        "-9223372036854775809",
        "99999999999999999999",
        "123456789012345678901234567890",
        "0.0",
        "-0.0",
        "0.5011",
        "19.9996",
        "1e22",
        "1e23",
        "1E2",
        "1e+2",
        "1e-2",
        "-2.5e-3",
        "0.1",
        "3.14159265358979323846",
        "9007199254740993",
        "9007199254740993.0",
        "1.7976931348623157e308",
        "2.2250738585072014e-308",
        "0e400",
        "-0E-81",
        "0.30000000000000004",
        "123456789.123456789e-5",
        // Structure, whitespace, literals and plain strings.
        "[]",
        "{}",
        " \t\r\n[ 1 , [ ] , { } ] \n",
        "true",
        "false",
        "null",
        "\"\"",
        "\"a b ~\x7f\"",
        "[true,false,null,\"x\"]",
        R"({"duration_s": 20, "vane_deg": [[0, 20], [0.4, -3]], "serial_in": [[0.5, [40]],
            [0.5011, [-40]], [2, "break", 7], [3, [1, 2], "noise"]], "world": {"gusts": [{}]}})",
        R"({"a": {"b": {"c": {"d": [[[[1]]]]}}}, "a": 2})",
    };
    for (const char *text : cases)
        expect_vouched(text);
}

// Nesting is read without recursion: a deep document costs no stack.
TEST(JsonEvents, DeepNestingIsReadWithoutRecursion) {
    const size_t depth = 200000;
    expect_vouched(std::string(depth, '[') + std::string(depth, ']'));
    expect_vouched(std::string(depth, '[') + "{\"k\":1}" + std::string(depth, ']'));
}

TEST(JsonEvents, LeavesToNlohmannWhatItDoesNotVouchFor) {
    const std::string cases[] = {
        // Strings it does not read itself.
        R"("a\"b")",
        R"("\u00e9")",
        "\"caf\xc3\xa9\"",
        "\"tab\there\"",
        // A byte-order mark, which nlohmann skips.
        "\xef\xbb\xbf{}",
        // Invalid JSON of every sort.
        "",
        " ",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "1e+",
        "--1",
        "0x10",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{\"a\":}",
        "{1:2}",
        "{\"a\":1,}",
        "[",
        "]",
        "{",
        "\"open",
        "tru",
        "nul",
        "truex",
        "[1]x",
        "[1] [2]",
        "NaN",
        "Infinity",
        std::string("[1,\0 2]", 7),
        std::string("[1]\0", 4),
        "{\"a\":1}}",
        // Numbers out of a double's normal range: nlohmann's error or strtod's value.
        "1e400",
        "-1e400",
        "1e-400",
        "5e-324",
        "2.2250738585072011e-308",
    };
    for (const std::string &text : cases) {
        const BothReaders r(text);
        EXPECT_FALSE(r.quick_read) << text;
    }
}

// A handler that refuses an event stops the quick reader there, as it stops nlohmann's.
TEST(JsonEvents, HandlerRefusalStopsTheRead) {
    struct RefusesKeys : JsonEventLog {
        bool key(std::string &) { return false; }
    } handler;
    EXPECT_FALSE(board::read_json_events(R"([1, {"a": 2}])", handler));
    EXPECT_EQ(handler.log, "[ 18446744073709551615\nuint 1\n{ 18446744073709551615\n");
}

// Random documents of plain JSON, numbers of every shape among them, each read by both; and the
// same documents cut or with a character changed, which the quick reader must either read as
// nlohmann does or leave to it.
TEST(JsonEvents, RandomDocumentsAgree) {
    std::mt19937_64 random(23);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const auto digits = [&](size_t most) {
        std::string d(1 + pick(most), '0');
        for (char &c : d)
            c = static_cast<char>('0' + pick(10));
        return d;
    };
    const auto number = [&] {
        std::string n = pick(3) == 0 ? "-" : "";
        const std::string whole = digits(pick(4) == 0 ? 25 : 6);
        const size_t first = whole.find_first_not_of('0');  // no leading zero but 0 itself
        n += first == std::string::npos ? "0" : whole.substr(first);
        if (pick(2) == 0)
            n += "." + digits(pick(4) == 0 ? 25 : 8);
        if (pick(4) == 0)
            n += std::string(pick(2) == 0 ? "e" : "E") + "+-"[pick(2)] + digits(2);
        return n;
    };
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const size_t kind = depth > 3 ? pick(3) : pick(5);
        if (kind == 0)
            return number();
        if (kind == 1)
            return std::vector<std::string>{"true", "false", "null", "\"s\"", "\"\""}[pick(5)];
        if (kind == 2)
            return number();
        std::string out = kind == 3 ? "[" : "{";
        const size_t n = pick(4);
        for (size_t k = 0; k < n; ++k) {
            out += k == 0 ? "" : (pick(2) == 0 ? "," : " , ");
            if (kind == 4)
                out += "\"k" + std::to_string(pick(3)) + "\":";
            out += value(depth + 1);
        }
        return out + (kind == 3 ? "]" : "}");
    };
    for (int round = 0; round < 4000; ++round) {
        const std::string text = value(0);
        expect_vouched(text);
        // Spoilt: the quick reader vouches only where nlohmann reads the same.
        std::string spoilt = text;
        if (pick(2) == 0)
            spoilt.resize(pick(spoilt.size() + 1));
        else
            spoilt[pick(spoilt.size())] = "[]{},:.-+e0\"x \\"[pick(15)];
        const BothReaders r(spoilt);
        EXPECT_TRUE(r.agree()) << spoilt << "\nquick:\n"
                               << r.quick.log << "nlohmann:\n"
                               << r.reference.log;
    }
}

}  // namespace
