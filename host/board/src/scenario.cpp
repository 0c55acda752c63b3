#include "board/scenario.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "board/json_events.h"

#include "scenario_world.h"

namespace board {

vchip::Time time_at_or_after(double s) {
    const double ps = std::ceil(s * static_cast<double>(vchip::kS));
    if (!(ps > 0))
        return 0;
    // 2^64 as a double: anything at or past it is beyond the end of time.
    if (ps >= 18446744073709551616.0)
        return vchip::kNever;
    return static_cast<vchip::Time>(ps);
}

Curve::Curve(std::vector<std::pair<double, double>> points) : points_(std::move(points)) {
    instants_.reserve(points_.size());
    for (const auto &p : points_)
        instants_.push_back(time_at_or_after(p.first));
}

Curve Curve::ramp(vchip::Time t0, double v0, vchip::Time t1, double v1) {
    Curve c;
    c.points_ = {{vchip::to_seconds(t0), v0}, {vchip::to_seconds(t1), v1}};
    c.instants_ = {t0, t1};
    return c;
}

double Curve::between(size_t k, vchip::Time t) const {
    const double v0 = points_[k].second, v1 = points_[k + 1].second;
    if (t <= instants_[k])
        return v0;
    if (t >= instants_[k + 1])
        return v1;
    const double f = static_cast<double>(t - instants_[k]) /
                     static_cast<double>(instants_[k + 1] - instants_[k]);
    return v0 + (v1 - v0) * f;
}

// On the segment that `end` (the first point after it, by the caller's order) ends.
double Curve::on_segment_ending(std::vector<vchip::Time>::const_iterator end, vchip::Time t) const {
    const size_t k = static_cast<size_t>(end - instants_.begin());
    if (k == 0)
        return points_.front().second;
    if (k == points_.size())
        return points_.back().second;
    return between(k - 1, t);
}

double Curve::at(vchip::Time t) const {
    if (points_.empty())
        return 0.0;
    // The first point at or after t ends the segment t is on.
    return on_segment_ending(std::lower_bound(instants_.begin(), instants_.end(), t), t);
}

double Curve::settled(vchip::Time t) const {
    if (points_.empty())
        return 0.0;
    // The last point at or before t starts the segment just after t.
    return on_segment_ending(std::upper_bound(instants_.begin(), instants_.end(), t), t);
}

namespace {
using nlohmann::json;

// No key of a scenario nests deeper than serial_in's bytes: the top object, the list of bursts,
// a burst, its bytes.
constexpr size_t kMaxDepth = 4;

constexpr const char *kTimeExpected = "a time in seconds from 0 to 1e6";
constexpr const char *kPointExpected = "a [time_s, value] pair of numbers";
constexpr const char *kValueExpected = "a number from -1e12 to 1e12";
constexpr const char *kBurstExpected =
    "a [time_s, [bytes]] pair, [time_s, [bytes], \"framing\" or \"noise\"] or "
    "[time_s, \"break\", characters]";
constexpr const char *kFaultExpected = "\"framing\" or \"noise\"";
constexpr const char *kBreakExpected = "a whole number of characters from 1 to 1000000";
constexpr const char *kByteExpected = "an integer from -128 to 255";

bool is_curve_key(const std::string &key) {
    return key == "vane_deg" || key == "heel_deg" || key == "battery_v";
}

// A number or another scalar, as the parser hands it over.
struct Scalar {
    bool number = false, integer = false, is_unsigned = false;
    double d = 0;
    int64_t i = 0;
    uint64_t u = 0;
    const std::string *text = nullptr;  // a string's, while the parser holds it
};

// Builds the document as the library's own parser does, keeping the path to the value being
// read, so that what the library refuses (a number no double holds) is placed like any other
// error, and refusing nesting no key needs before it costs memory. The curves and the serial
// bursts, the keys that can be long, are read as they come straight into their own form and
// stand as empty arrays in the document: a file of millions of points or bytes costs about its
// own size, not a tree of values.
class PlacedParser : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

  public:
    PlacedParser(json &root, const std::string &source, size_t text_size)
        : Base(root, true), source_(source), text_size_(text_size) {}

    std::map<std::string, std::vector<std::pair<double, double>>> curves;
    std::vector<SerialBurst> bursts;

    bool null() { return direct() ? take(Scalar{}) : scalar(Base::null()); }
    bool boolean(bool v) { return direct() ? take(Scalar{}) : scalar(Base::boolean(v)); }
    bool number_integer(number_integer_t v) {
        if (in_bytes() && v >= -128 && v <= 255)
            return byte(static_cast<uint8_t>(v & 0xFF));
        return direct() ? take({true, true, false, static_cast<double>(v), v, 0})
                        : scalar(Base::number_integer(v));
    }
    bool number_unsigned(number_unsigned_t v) {
        if (in_bytes() && v <= 255)
            return byte(static_cast<uint8_t>(v));
        return direct() ? take({true, true, true, static_cast<double>(v), 0, v})
                        : scalar(Base::number_unsigned(v));
    }
    bool number_float(number_float_t v, const string_t &text) {
        if (in_serial(3) && frames_.back().done == 0 && v >= 0 && v <= kMaxSeconds) {
            bursts.back().t_s = v;  // a burst's time, as take() has it
            ++frames_.back().done;
            return true;
        }
        return direct() ? take({true, false, false, v, 0, 0}) : scalar(Base::number_float(v, text));
    }
    bool string(string_t &v) {
        Scalar text;
        text.text = &v;
        return direct() ? take(text) : scalar(Base::string(v));
    }
    bool binary(binary_t &v) { return direct() ? take(Scalar{}) : scalar(Base::binary(v)); }
    bool start_object(std::size_t n) {
        if (direct())
            open_direct(false);
        open(false);
        return Base::start_object(n);
    }
    bool key(string_t &k) {
        frames_.back().key = k;
        if (frames_.size() == 1) {  // a key given twice: the last one counts, as in the document
            top_ = is_curve_key(k)    ? Top::Curve
                   : k == "serial_in" ? Top::Serial
                   : k == "world"     ? Top::World
                                      : Top::Other;
            curves.erase(k);
            if (k == "serial_in")
                bursts.clear();
        }
        return Base::key(k);
    }
    bool end_object() {
        close();
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        // A burst, or its bytes, as open_direct() has them.
        if (in_serial(2) || (in_serial(3) && frames_.back().done == 1)) {
            if (frames_.size() == 2) {
                bursts.push_back({-1, {}});
                burst_is_break_ = false;
            }
            open(true);
            return true;
        }
        if (direct()) {
            open_direct(true);
            open(true);
            return true;
        }
        if (frames_.size() == 1 && top_ == Top::Curve)
            curves[frames_[0].key];  // present, even if empty
        if (frames_.size() == 1 && top_ == Top::Serial)
            bursts.reserve(text_size_ / 8);
        open(true);
        return Base::start_array(n);
    }
    bool end_array() {
        if (frames_.size() > 2 && direct()) {
            close_direct();
            return true;
        }
        close();
        return Base::end_array();
    }

    bool parse_error(std::size_t, const std::string &token, const nlohmann::detail::exception &e) {
        if (e.id == 406) {
            throw ScenarioError(source_ + ": at " + where() +
                                ": expected a number a double can hold (magnitude below "
                                "1.8e308), got " +
                                token);
        }
        // The library's message carries the line and column.
        throw ScenarioError(source_ + ": not valid JSON: " + e.what());
    }

  private:
    struct Frame {
        bool array = false;
        size_t done = 0;  // elements of an array read so far: the next one's index
        std::string key;
    };
    // The open arrays and objects, at most kMaxDepth, their frames kept for the next: a burst
    // opens two, and making a frame anew each time cost about as much as reading the burst.
    class Frames {
      public:
        size_t size() const { return n_; }
        bool empty() const { return n_ == 0; }
        Frame &back() { return f_[n_ - 1]; }
        const Frame &operator[](size_t k) const { return f_[k]; }
        void push(bool array) {
            Frame &f = f_[n_++];
            f.array = array;
            f.done = 0;
            f.key.clear();
        }
        void pop_back() { --n_; }

      private:
        std::array<Frame, kMaxDepth> f_;
        size_t n_ = 0;
    };

    // The path of the first `depth` levels, down to the value being read.
    std::string where(size_t depth = SIZE_MAX) const {
        if (frames_.empty())
            return "the top level";
        std::string path;
        for (size_t k = 0; k < frames_.size() && k < depth; ++k)
            path += "/" + (frames_[k].array ? std::to_string(frames_[k].done) : frames_[k].key);
        return path;
    }
    [[noreturn]] void fail(const std::string &where, const char *expected) const {
        throw ScenarioError(source_ + ": at " + where + ": expected " + expected);
    }
    bool scalar(bool ok) {
        if (!frames_.empty() && frames_.back().array)
            ++frames_.back().done;
        // The world's object is kept whole to be read: it may not grow without bound.
        if (!frames_.empty() && !frames_[0].array && top_ == Top::World &&
            ++world_values_ > kMaxWorldValues) {
            throw ScenarioError(source_ + ": at " + where() +
                                ": expected a world of at most 1000000 numbers");
        }
        return ok;
    }
    void open(bool array) {
        if (frames_.size() == kMaxDepth) {
            throw ScenarioError(source_ + ": at " + where() +
                                ": expected a number or a string, not a deeper array or "
                                "object (a scenario nests 4 levels at most)");
        }
        frames_.push(array);
    }
    void close() {
        frames_.pop_back();
        scalar(true);
    }

    // Inside the array of a curve or of serial_in.
    bool direct() const {
        return frames_.size() >= 2 && !frames_[0].array && frames_[1].array &&
               (top_ == Top::Curve || top_ == Top::Serial);
    }
    bool serial() const { return top_ == Top::Serial; }

    double time_of(const Scalar &v) const {
        if (!v.number || !(v.d >= 0 && v.d <= kMaxSeconds))
            fail(where(), kTimeExpected);
        return v.d;
    }

    // The third element of a burst: the fault of its bytes, or the length of a break.
    void burst_tail(const Scalar &v) {
        SerialBurst &burst = bursts.back();
        if (burst_is_break_) {
            const bool fits = v.is_unsigned ? v.u >= 1 && v.u <= kMaxBreakChars
                                            : v.integer && v.i >= 1 && v.i <= kMaxBreakChars;
            if (!fits)
                fail(where(), kBreakExpected);
            burst.break_chars = static_cast<uint32_t>(v.is_unsigned ? v.u : uint64_t(v.i));
            return;
        }
        if (v.text != nullptr && *v.text == "framing")
            burst.fault = LineFault::Framing;
        else if (v.text != nullptr && *v.text == "noise")
            burst.fault = LineFault::Noise;
        else
            fail(where(), kFaultExpected);
    }

    // Inside a burst's bytes, where a byte that fits is all there is to check: the most common
    // value of a long scenario, taken the short way, as are a burst's opening and its time.
    bool in_bytes() const { return in_serial(4); }
    // `depth` levels down in serial_in's list.
    bool in_serial(size_t depth) const {
        return frames_.size() == depth && top_ == Top::Serial && !frames_[0].array &&
               frames_[1].array;
    }
    bool byte(uint8_t b) {
        bursts.back().bytes.push_back(b);
        ++frames_.back().done;
        return true;
    }

    // A scalar inside a direct key's array: a point's time or value, a burst's time, a byte.
    bool take(const Scalar &v) {
        const size_t depth = frames_.size();
        const size_t index = frames_.back().done;
        if (serial()) {
            if (depth == 2 || (depth == 3 && index > 2))
                fail(where(2), kBurstExpected);
            if (depth == 3 && index == 1) {
                if (v.text == nullptr || *v.text != "break")
                    fail(where(), "[bytes] or \"break\"");
                burst_is_break_ = true;
            } else if (depth == 3 && index == 2) {
                burst_tail(v);
            } else if (depth == 3) {
                bursts.back().t_s = time_of(v);
            } else {
                // Unsigned first: a large unsigned number would wrap in a signed read.
                const bool fits =
                    v.is_unsigned ? v.u <= 255 : v.integer && v.i >= -128 && v.i <= 255;
                if (!fits)
                    fail(where(), kByteExpected);
                return byte(
                    static_cast<uint8_t>((v.is_unsigned ? static_cast<int64_t>(v.u) : v.i) & 0xFF));
            }
        } else {
            auto &points = curves[frames_[0].key];
            if (depth == 2 || index > 1)
                fail(where(2), kPointExpected);
            if (index == 0) {
                const double t = time_of(v);
                if (points.size() > 1 && t < points[points.size() - 2].first)
                    fail(where(), "a time from 0 to 1e6, not before the previous point's");
                points.back().first = t;
            } else {
                if (!v.number || !(std::fabs(v.d) <= kMaxCurveValue))
                    fail(where(), kValueExpected);
                points.back().second = v.d;
            }
        }
        ++frames_.back().done;
        return true;
    }

    // An array or an object opening inside a direct key's array.
    void open_direct(bool array) {
        const size_t depth = frames_.size();
        const size_t index = frames_.back().done;
        if (serial()) {
            if (depth == 2 && array) {
                bursts.push_back({-1, {}});
                burst_is_break_ = false;
                return;
            }
            if (depth == 3 && index == 1 && array)
                return;  // the bytes
            if (depth == 3 && index == 0)
                fail(where(), kTimeExpected);
            if (depth == 3 && index == 2)
                fail(where(), burst_is_break_ ? kBreakExpected : kFaultExpected);
            fail(depth == 4 ? where() : where(2), depth == 4 ? kByteExpected : kBurstExpected);
        }
        if (depth == 2 && array) {
            curves[frames_[0].key].push_back({-1, 0});
            return;
        }
        if (depth == 3 && index < 2)
            fail(where(), index == 0 ? kTimeExpected : kValueExpected);
        fail(where(2), kPointExpected);
    }

    // A burst, its bytes or a point closing: whole only with both its parts.
    void close_direct() {
        const size_t depth = frames_.size();
        const size_t done = frames_.back().done;
        const bool whole = serial() ? done == 3 || (done == 2 && !burst_is_break_) : done == 2;
        if (depth == 3 && !whole)
            fail(where(2), serial() ? kBurstExpected : kPointExpected);
        frames_.pop_back();
        ++frames_.back().done;
    }

    const std::string &source_;
    const size_t text_size_;
    Frames frames_;
    // What the top object's key being read is: asked at every value, so worked out once.
    enum class Top { Other, Curve, Serial, World } top_ = Top::Other;
    bool burst_is_break_ = false;  // the burst being read is [time_s, "break", characters]
    size_t world_values_ = 0;
};

class Reader {
  public:
    Reader(std::string source, PlacedParser &parsed)
        : source_(std::move(source)), parsed_(parsed) {}

    [[noreturn]] void fail(const std::string &where, const std::string &expected) const {
        throw ScenarioError(source_ + ": at " + where + ": expected " + expected);
    }

    double number(const json &value, const std::string &where, const char *expected) const {
        if (!value.is_number())
            fail(where, expected);
        return value.get<double>();
    }

    // A span of a run: at most kMaxSeconds, which the clock holds with room.
    double duration(const json &value, const std::string &where) const {
        const char *expected = "a duration in seconds above 0 and at most 1e6";
        const double t = number(value, where, expected);
        if (!(t > 0 && t <= kMaxSeconds))
            fail(where, expected);
        return t;
    }

    // The points were checked one by one as they were parsed.
    Curve curve(const std::string &key, const json &value, const std::string &where) const {
        auto &points = parsed_.curves[key];
        if (!value.is_array() || points.empty())
            fail(where, "a non-empty array of [time_s, value] pairs");
        return Curve(std::move(points));
    }

    std::vector<SerialBurst> serial(const json &value, const std::string &where) const {
        if (!value.is_array())
            fail(where, "an array of bursts ([time_s, [bytes]] pairs)");
        return std::move(parsed_.bursts);
    }

    bool choice(const json &value, const std::string &where, const char *yes,
                const char *no) const {
        const std::string expected = std::string("\"") + yes + "\" or \"" + no + "\"";
        if (!value.is_string())
            fail(where, expected);
        const std::string s = value.get<std::string>();
        if (s != yes && s != no)
            fail(where, expected);
        return s == yes;
    }

  private:
    std::string source_;
    PlacedParser &parsed_;
};

// The scenario from a document read whole, its long keys already checked by the parser.
Scenario scenario_from(const json &doc, PlacedParser &parser, const std::string &source);
}  // namespace

// The quick reader first; where it does not vouch for the text, or a check refuses what it read,
// nlohmann's parser reads it again from the start, so that every error is its own or, at the
// place it gives, the checks'.
Scenario parse_scenario(const std::string &text, const std::string &source) {
    {
        json doc;
        PlacedParser parser(doc, source, text.size());
        bool read = false;
        try {
            read = read_json_events(text, parser);
        } catch (const ScenarioError &) {
        }
        if (read)
            return scenario_from(doc, parser, source);
    }
    json doc;
    PlacedParser parser(doc, source, text.size());
    json::sax_parse(text, &parser);
    return scenario_from(doc, parser, source);
}

namespace {
Scenario scenario_from(const json &doc, PlacedParser &parser, const std::string &source) {
    const Reader reader(source, parser);
    if (!doc.is_object())
        reader.fail("the top level", "an object");
    Scenario s;
    for (const auto &[key, value] : doc.items()) {
        const std::string where = "/" + key;
        if (key == "duration_s") {
            s.duration_s = reader.duration(value, where);
        } else if (key == "vane_deg") {
            s.vane_deg = reader.curve(key, value, where);
        } else if (key == "heel_deg") {
            s.heel_deg = reader.curve(key, value, where);
        } else if (key == "battery_v") {
            s.battery_v = reader.curve(key, value, where);
        } else if (key == "serial_in") {
            s.serial_in = reader.serial(value, where);
        } else if (key == "accel_noise_counts") {
            s.accel_noise_counts = reader.number(value, where, "a number of counts");
            if (s.accel_noise_counts < 0)
                reader.fail(where, "a number of counts of 0 or more");
        } else if (key == "accelerometer") {
            s.accelerometer_present = reader.choice(value, where, "present", "absent");
        } else if (key == "crystal") {
            s.crystal_ok = reader.choice(value, where, "ok", "dead");
        } else if (key == "crystal_startup_ms") {
            const char *expected = "a start-up time in milliseconds from 0 to 1000";
            s.crystal_startup_ms = reader.number(value, where, expected);
            if (!(s.crystal_startup_ms >= 0 && s.crystal_startup_ms <= 1000))
                reader.fail(where, expected);
        } else if (key == "peer_baud") {
            const char *expected = "a bit rate from 300 to 4500000";
            s.peer_baud = reader.number(value, where, expected);
            if (!(s.peer_baud >= kMinPeerBaud && s.peer_baud <= kMaxPeerBaud))
                reader.fail(where, expected);
        } else if (key == "sram_at_reset") {
            s.sram_random_at_reset = reader.choice(value, where, "random", "zero");
        } else if (key == "lsi_hz") {
            const char *expected = "a frequency in Hz from 30000 to 60000";
            s.lsi_hz = reader.number(value, where, expected);
            if (!(s.lsi_hz >= 30000 && s.lsi_hz <= 60000))
                reader.fail(where, expected);
        } else if (key == "index_output") {
            s.index_open_collector = reader.choice(value, where, "open_collector", "push_pull");
        } else if (key == "world") {
            s.world = read_world(value, source);
        } else {
            reader.fail(where,
                        "one of duration_s, vane_deg, heel_deg, battery_v, serial_in, "
                        "peer_baud, accel_noise_counts, accelerometer, crystal, "
                        "crystal_startup_ms, sram_at_reset, lsi_hz, index_output, world");
        }
    }
    // One source for each quantity: the world turns the vane and heels the boat.
    for (const char *scripted : {"vane_deg", "heel_deg"}) {
        if (s.world && doc.contains(scripted)) {
            reader.fail(std::string("/") + scripted,
                        std::string("no ") + scripted +
                            " beside a world, which sets it (the world's vane and heel)");
        }
    }
    return s;
}
}  // namespace

namespace {
std::string too_big(const std::string &source) {
    return source + ": expected a scenario file of at most 64 MiB (" +
           std::to_string(kMaxScenarioBytes) + " bytes)";
}

// The whole text, never more than the limit. `expected` (a regular file's size, at most the
// limit) is room made at once, so that a large file is not copied as the text grows.
std::string read_text(std::istream &in, const std::string &source, uint64_t expected) {
    std::string text;
    text.reserve(expected);
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxScenarioBytes)
            throw ScenarioError(too_big(source) + ", it goes on past that");
    }
    if (in.bad())
        throw ScenarioError(source + ": cannot be read");
    return text;
}
}  // namespace

// Read whole, but never more than the limit: the size a regular file claims is checked first,
// and what comes from a pipe or a device is counted as it comes.
std::string load_scenario_text(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw ScenarioError(path + ": is a directory, expected a scenario file");
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxScenarioBytes)
        throw ScenarioError(too_big(path) + ", it has " + std::to_string(st.st_size));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ScenarioError(path + ": cannot be read");
    return read_text(in, path, S_ISREG(st.st_mode) ? st.st_size : 0);
}

Scenario load_scenario(const std::string &path) {
    return parse_scenario(load_scenario_text(path), path);
}

std::string read_scenario_text(std::istream &in, const std::string &source) {
    return read_text(in, source, 0);
}

Scenario read_scenario(std::istream &in, const std::string &source) {
    return parse_scenario(read_scenario_text(in, source), source);
}

Scenario demo_scenario() {
    Scenario s;
    s.duration_s = 10.0;
    // Homes on the index at once, then the wind swings from dead ahead through the beam.
    s.vane_deg = Curve({{0.0, 20.0}, {0.4, -3.0}, {6.0, 200.0}});
    s.heel_deg = Curve({{0.0, 0.0}, {7.0, 0.0}, {7.3, 75.0}, {8.5, 10.0}});
    s.battery_v = Curve({{0.0, 12.6}, {10.0, 12.1}});
    s.serial_in = {{2.0, {50}},
                   {3.0, {static_cast<uint8_t>(-50)}},
                   {4.0, {100}},
                   {5.0, {static_cast<uint8_t>(-100)}},
                   {6.0, {0}}};
    return s;
}

Scenario pty_scenario() {
    Scenario s;
    s.duration_s = kMaxSeconds;
    s.vane_deg = Curve({{0.0, 20.0}, {0.4, -3.0}, {1.0, 90.0}});
    return s;
}

}  // namespace board
