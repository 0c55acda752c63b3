// The events a JSON reader hands its SAX handler, written down one a line, so that two readers
// can be shown to hand over the same ones: doubles by their bits, so that -0 and 0 differ.
#ifndef ORVANEL_TESTS_JSON_EVENT_LOG_H
#define ORVANEL_TESTS_JSON_EVENT_LOG_H

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "board/json_events.h"

struct JsonEventLog {
    using json = nlohmann::json;
    std::string log;

    bool null() { return add("null"); }
    bool boolean(bool v) { return add(v ? "true" : "false"); }
    bool number_integer(json::number_integer_t v) { return add("int " + std::to_string(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add("uint " + std::to_string(v)); }
    bool number_float(json::number_float_t v, const std::string &text) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return add("float " + std::to_string(bits) + " " + text);
    }
    bool string(std::string &v) { return add("string " + v); }
    bool binary(json::binary_t &) { return add("binary"); }
    bool start_object(std::size_t n) { return add("{ " + std::to_string(n)); }
    bool key(std::string &k) { return add("key " + k); }
    bool end_object() { return add("}"); }
    bool start_array(std::size_t n) { return add("[ " + std::to_string(n)); }
    bool end_array() { return add("]"); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
        return add(std::string("error ") + e.what()) && false;
    }

  private:
    bool add(const std::string &line) {
        log += line;
        log += '\n';
        return true;
    }
};

// What each reader made of `text`: nlohmann's log and whether it read the text whole, and
// whether the quick reader vouched for it, with its log.
struct BothReaders {
    explicit BothReaders(const std::string &text) {
        nlohmann_read = nlohmann::json::sax_parse(text, &reference);
        quick_read = board::read_json_events(text, quick);
    }
    JsonEventLog reference, quick;
    bool nlohmann_read = false, quick_read = false;
    // Whatever the quick reader vouches for, nlohmann reads the same way.
    bool agree() const { return !quick_read || (nlohmann_read && quick.log == reference.log); }
};

#endif
