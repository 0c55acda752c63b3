// The live view's parts that need no browser: the controls a message may carry, the options of
// --serve, the server's answers to requests with and without the token (over a plain socket), a
// WebSocket's controls reaching the run's queue, the board's inputs taken over from a moment on,
// and boatsim --serve stopping on a signal. The page itself is tested in Chromium
// (host/tests/browser).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/adxl345.h"
#include "board/wind_vane.h"
#include "boatsim_process.h"
#include "control.h"
#include "live_view.h"
#include "live_client.h"
#include "live_server.h"
#include "warn_limit.h"
#include "serve.h"
#include "servo_pulses.h"
#include "system_fixture.h"

namespace {

using boatsim::live::Control;
using boatsim::live::ControlKind;
using boatsim_process::Child;
using boatsim_process::slurp;
using live_client::kUpgrade;
using live_client::peak_memory;
using live_client::RawSocket;
using live_client::served_port;
using live_client::ws_frame;

// One row of the parser's table. When taken is false the test does not look at kind and value, so
// those rows carry fillers such as Pause and 0; only the refusal itself and its reason are
// checked.
struct Message {
    const char *name;
    const char *text;
    bool taken;
    ControlKind kind;
    double value;
};

class LiveControl : public testing::TestWithParam<Message> {};

// parse_control reports a refusal by an empty optional and puts the reason in why. The two go
// together: a taken message is compared by kind and exact value, a refused one must leave a
// reason, since the server's warnings print that text after "ignored a control message".
TEST_P(LiveControl, IsTakenOnlyWhenWellFormedAndInRange) {
    const Message &m = GetParam();
    std::string why;
    const std::optional<Control> c = boatsim::live::parse_control(m.text, why);
    ASSERT_EQ(c.has_value(), m.taken) << m.text << ": " << why;
    if (m.taken) {
        EXPECT_EQ(c->kind, m.kind);
        EXPECT_EQ(c->value, m.value);
    } else {
        EXPECT_FALSE(why.empty());
    }
}

// A named object at namespace scope because Message keeps just a pointer: a temporary's c_str()
// would dangle by the time the test runs. With its 23 bytes before and 2 after the 300 letters,
// the message is 325 bytes of well-formed JSON.
const std::string kLong = "{\"type\":\"pause\",\"pad\":\"" + std::string(300, 'x') + "\"}";

// Ranges are pinned from both sides: steer takes -128 and 127 and refuses -129 and 128, wind_mps
// takes 0 and 40 and refuses -0.5 and 40.5. The numbers 1e400 and -1e999 are valid JSON but beyond
// the largest double, about 1.8e308, so they must be refused and not become infinity. Kinds
// without a value refuse one, and a field too many refuses the message. Row names become test
// names, so they need to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, LiveControl,
    testing::Values(
        Message{"steer", R"({"type":"steer","value":50})", true, ControlKind::Steer, 50},
        Message{"steer_lowest", R"({"type":"steer","value":-128})", true, ControlKind::Steer, -128},
        Message{"steer_highest", R"({"type":"steer","value":127})", true, ControlKind::Steer, 127},
        Message{"wind", R"({"type":"wind","value":90.5})", true, ControlKind::Wind, 90.5},
        Message{"heel", R"({"type":"heel","value":-75})", true, ControlKind::Heel, -75},
        Message{"wind_mps", R"({"type":"wind_mps","value":12.5})", true, ControlKind::WindSpeed,
                12.5},
        Message{"wind_mps_too_strong", R"({"type":"wind_mps","value":40.5})", false,
                ControlKind::WindSpeed, 0},
        Message{"gust", R"({"type":"gust"})", true, ControlKind::Gust, 0},
        Message{"battery_type_last", R"({"value":12.1,"type":"battery"})", true,
                ControlKind::Battery, 12.1},
        Message{"pause", R"({"type":"pause"})", true, ControlKind::Pause, 0},
        Message{"wind_mps_calm", R"({"type":"wind_mps","value":0})", true, ControlKind::WindSpeed,
                0},
        Message{"wind_mps_strongest", R"({"type":"wind_mps","value":40})", true,
                ControlKind::WindSpeed, 40},
        Message{"resume_with_a_value", R"({"type":"resume","value":3})", false, ControlKind::Pause,
                0},
        Message{"gust_with_a_value", R"({"type":"gust","value":2})", false, ControlKind::Pause, 0},
        Message{"steer_with_more", R"({"type":"steer","value":5,"by":"me"})", false,
                ControlKind::Pause, 0},
        Message{"wind_mps_negative", R"({"type":"wind_mps","value":-0.5})", false,
                ControlKind::Pause, 0},
        Message{"wind_mps_past_a_double", R"({"type":"wind_mps","value":-1e999})", false,
                ControlKind::Pause, 0},
        Message{"wind_mps_nan", R"({"type":"wind_mps","value":NaN})", false, ControlKind::Pause, 0},
        Message{"wind_null", R"({"type":"wind","value":null})", false, ControlKind::Pause, 0},
        Message{"step", R"({"type":"step"})", true, ControlKind::Step, 0},
        Message{"reset", R"({"type":"reset"})", true, ControlKind::Reset, 0},
        Message{"empty", "", false, ControlKind::Pause, 0},
        Message{"unclosed", "{", false, ControlKind::Pause, 0},
        Message{"array", "[1,2]", false, ControlKind::Pause, 0},
        Message{"null", "null", false, ControlKind::Pause, 0},
        Message{"type_not_text", R"({"type":7})", false, ControlKind::Pause, 0},
        Message{"unknown_type", R"({"type":"jibe"})", false, ControlKind::Pause, 0},
        Message{"steer_without_value", R"({"type":"steer"})", false, ControlKind::Pause, 0},
        Message{"value_as_text", R"({"type":"steer","value":"50"})", false, ControlKind::Pause, 0},
        Message{"steer_too_high", R"({"type":"steer","value":128})", false, ControlKind::Pause, 0},
        Message{"steer_too_low", R"({"type":"steer","value":-129})", false, ControlKind::Pause, 0},
        Message{"steer_not_whole", R"({"type":"steer","value":0.5})", false, ControlKind::Pause, 0},
        Message{"heel_past_a_double", R"({"type":"heel","value":1e400})", false, ControlKind::Pause,
                0},
        Message{"battery_negative", R"({"type":"battery","value":-1})", false, ControlKind::Pause,
                0},
        Message{"value_as_array", R"({"type":"wind","value":[90]})", false, ControlKind::Pause, 0},
        Message{"trailing_byte", "{\"type\":\"pause\"}\xff", false, ControlKind::Pause, 0},
        Message{"too_long", kLong.c_str(), false, ControlKind::Pause, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The inputs are where, token, token_given and speed, as text from the command line. The last
// three fields are the expected result and are read only when ok is true.
struct ServeCase {
    const char *name;
    const char *where, *token;
    // Tells a token option left out from one given empty. Both have "" as token, but the row
    // other_address_empty_token shows that an empty token does not open an address reachable from
    // elsewhere.
    bool token_given;
    const char *speed;
    bool ok;
    const char *address;
    int port;
    // The speed as a number, where 0 stands for "max", that is, no pacing to real time. A typed
    // "0" is refused, so the value 0 can come from "max" without ambiguity.
    double speed_value;
};

class LiveServeOptions : public testing::TestWithParam<ServeCase> {};

// check_serve works on the texts alone and throws invalid_argument on a bad one, so the refusing
// rows need no socket. The early return matters: a refused row has no settings to compare.
TEST_P(LiveServeOptions, AreCheckedBeforeAnythingListens) {
    const ServeCase &c = GetParam();
    if (!c.ok) {
        EXPECT_THROW(boatsim::live::check_serve(c.where, c.token, c.token_given, c.speed),
                     std::invalid_argument);
        return;
    }
    const auto s = boatsim::live::check_serve(c.where, c.token, c.token_given, c.speed);
    EXPECT_EQ(s.endpoint.address, c.address);
    EXPECT_EQ(s.endpoint.port, c.port);
    EXPECT_EQ(s.token, c.token_given ? c.token : "");
    EXPECT_EQ(s.speed, c.speed_value);
}

INSTANTIATE_TEST_SUITE_P(
    Options, LiveServeOptions,
    testing::Values(
        ServeCase{"port_only", "8080", "", false, "1", true, "127.0.0.1", 8080, 1},
        ServeCase{"any_port_at_full_speed", "127.0.0.2:0", "", false, "max", true, "127.0.0.2", 0,
                  0},
        ServeCase{"ipv6_loopback", "[::1]:9000", "", false, "2.5", true, "::1", 9000, 2.5},
        ServeCase{"all_addresses_with_token", "0.0.0.0:8080", "T-1.x_~", true, "1", true, "0.0.0.0",
                  8080, 1},
        // Reachable from elsewhere: only with a token.
        ServeCase{"all_addresses_without_token", "0.0.0.0:8080", "", false, "1", false, "", 0, 0},
        ServeCase{"other_address_empty_token", "192.0.2.1:8080", "", true, "1", false, "", 0, 0},
        ServeCase{"token_with_space", "127.0.0.1:8080", "a b", true, "1", false, "", 0, 0},
        ServeCase{"token_with_ampersand", "127.0.0.1:8080", "a&token=b", true, "1", false, "", 0,
                  0},
        ServeCase{"port_too_high", "65536", "", false, "1", false, "", 0, 0},
        ServeCase{"port_negative", "-1", "", false, "1", false, "", 0, 0},
        ServeCase{"empty", "", "", false, "1", false, "", 0, 0},
        ServeCase{"host_name", "boat:80", "", false, "1", false, "", 0, 0},
        ServeCase{"speed_zero", "80", "", false, "0", false, "", 0, 0},
        ServeCase{"speed_not_a_number", "80", "", false, "fast", false, "", 0, 0},
        ServeCase{"speed_too_high", "80", "", false, "1e7", false, "", 0, 0},
        ServeCase{"speed_nan", "80", "", false, "nan", false, "", 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LiveToken, IsComparedWholeAndFoundAmongTheQuery) {
    using boatsim::live::same_token;
    using boatsim::live::token_of;
    // Equal length and equal bytes are both needed. "ab" and "abcd" guard against a comparison
    // that stops at the end of the shorter text, and the empty token must not match either.
    EXPECT_TRUE(same_token("abc", "abc"));
    EXPECT_FALSE(same_token("abd", "abc"));
    EXPECT_FALSE(same_token("ab", "abc"));
    EXPECT_FALSE(same_token("abcd", "abc"));
    EXPECT_FALSE(same_token("", "abc"));
    EXPECT_EQ(token_of("/?token=abc"), "abc");
    EXPECT_EQ(token_of("/live?x=1&token=abc&y=2"), "abc");
    // The parameter's name has to be exactly token. A plain search for "token=" would find it
    // inside mytoken and return abc.
    EXPECT_EQ(token_of("/?mytoken=abc"), "");
    // Without a question mark there is no query, so the same letters in the path give no token.
    EXPECT_EQ(token_of("/token=abc"), "");
    EXPECT_EQ(boatsim::live::path_of("/live?token=abc"), "/live");
}

// host is the text of a request's Host header, bound the address the server listens on. The
// further names that are allowed are the same for each row and are given in the test body.
struct HostCase {
    const char *name;
    const char *host, *bound;
    bool allowed;
};

class LiveHost : public testing::TestWithParam<HostCase> {};

// The third argument holds the extra names an operator may give: one name and one address, since
// both forms must be accepted.
TEST_P(LiveHost, IsTheBoundAddressLocalhostOrANameGiven) {
    const HostCase &c = GetParam();
    EXPECT_EQ(boatsim::live::host_allowed(c.host, c.bound, {"boat.lan", "10.1.2.3"}), c.allowed);
}

// Names are matched whole and without regard to case, so neither evil.boat.lan nor
// localhost.example passes for a name it contains. Addresses are compared as addresses, not as
// text: [0:0:0:0:0:0:0:1] equals ::1. The port may be left out, but a colon must be followed by
// digits, and an IPv6 address needs its brackets, as otherwise its own colons could not be told
// from the port's.
INSTANTIATE_TEST_SUITE_P(
    Hosts, LiveHost,
    testing::Values(HostCase{"address", "127.0.0.1", "127.0.0.1", true},
                    HostCase{"address_and_port", "127.0.0.1:8080", "127.0.0.1", true},
                    HostCase{"localhost", "localhost:8080", "127.0.0.1", true},
                    HostCase{"localhost_upper_case", "LOCALHOST", "127.0.0.1", true},
                    HostCase{"name_given", "Boat.LAN:80", "127.0.0.1", true},
                    HostCase{"address_given", "10.1.2.3:80", "127.0.0.1", true},
                    HostCase{"v6", "[::1]:9000", "::1", true},
                    HostCase{"v6_spelt_long", "[0:0:0:0:0:0:0:1]", "::1", true},
                    // On all addresses, any address: a page cannot rebind one.
                    HostCase{"any_address", "192.0.2.7:8080", "0.0.0.0", true},
                    HostCase{"any_address_v6", "[2001:db8::1]", "::", true},
                    HostCase{"other_name_on_all_addresses", "rebind.example", "0.0.0.0", false},
                    HostCase{"other_name", "rebind.example:8080", "127.0.0.1", false},
                    HostCase{"name_given_as_suffix", "evil.boat.lan", "127.0.0.1", false},
                    HostCase{"localhost_as_prefix", "localhost.example", "127.0.0.1", false},
                    HostCase{"other_address", "127.0.0.2", "127.0.0.1", false},
                    HostCase{"empty", "", "127.0.0.1", false},
                    HostCase{"port_only", ":8080", "127.0.0.1", false},
                    HostCase{"empty_port", "localhost:", "127.0.0.1", false},
                    HostCase{"port_not_a_number", "localhost:80x", "127.0.0.1", false},
                    HostCase{"two_ports", "localhost:80:80", "127.0.0.1", false},
                    HostCase{"v6_unbracketed", "::1", "::1", false},
                    HostCase{"v6_unclosed", "[::1", "::1", false},
                    HostCase{"v6_trailing", "[::1]x", "::1", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LiveHost, OriginIsThePageItselfAndNamesAreChecked) {
    using boatsim::live::check_host_name;
    using boatsim::live::origin_allowed;
    // An empty origin means the request had no Origin header, as with clients that are not
    // browsers; it is let through here and the other checks still apply.
    EXPECT_TRUE(origin_allowed("", "127.0.0.1:80"));
    EXPECT_TRUE(origin_allowed("http://Boat.lan:80", "boat.LAN:80"));
    // Scheme, host and port all count: port 81 against 80 is another origin even on the same host,
    // and so is https against http.
    EXPECT_FALSE(origin_allowed("http://boat.lan:81", "boat.lan:80"));
    EXPECT_FALSE(origin_allowed("https://boat.lan:80", "boat.lan:80"));
    // Browsers send the word null for pages with no origin of their own, such as a sandboxed
    // frame. It must not be treated like a missing header.
    EXPECT_FALSE(origin_allowed("null", "boat.lan:80"));
    // The name comes back in lower case, ready for matching that ignores case.
    EXPECT_EQ(check_host_name("Boat-1.LAN"), "boat-1.lan");
    EXPECT_EQ(check_host_name("::1"), "::1");
    // A name is given without a port, so boat:80 is refused although the colons of ::1 are
    // accepted. The last entry has a letter outside ASCII, two bytes in UTF-8.
    for (const char *bad : {"", "boat lan", "boat:80", "-boat", ".boat", "boat/x", "b\xc3\xa9"})
        EXPECT_THROW(check_host_name(bad), std::invalid_argument) << bad;
    EXPECT_THROW(check_host_name(std::string(254, 'a')), std::invalid_argument);
}

TEST(LiveHost, ARefusalTellsTheHostBackInAHostsLettersOnly) {
    const boatsim::live::Refusal r = boatsim::live::refusal_of(
        {"<script>x</script>:80", "", "/", false, ""}, "127.0.0.1", {}, "");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("?script?x??script?:80"), std::string::npos) << r.body;
}

// The queue of controls while the run does not take them (paused, or slower than a flood): each
// slider's last value, and the buttons' in order.
struct QueueCase {
    const char *name;
    std::vector<Control> pushed;
    std::vector<Control> taken;
};

class LiveControlQueue : public testing::TestWithParam<QueueCase> {};

// Each push must return true here, as the sequences are far below the bound. take hands over the
// whole queue in order and leaves it empty, so no control is applied twice.
TEST_P(LiveControlQueue, KeepsEachSlidersLastValueAndTheButtonsInOrder) {
    boatsim::live::ControlQueue q;
    for (const Control &c : GetParam().pushed)
        EXPECT_TRUE(q.push(c));
    const std::vector<Control> taken = q.take();
    ASSERT_EQ(taken.size(), GetParam().taken.size());
    for (size_t k = 0; k < taken.size(); ++k) {
        EXPECT_EQ(taken[k].kind, GetParam().taken[k].kind) << k;
        EXPECT_EQ(taken[k].value, GetParam().taken[k].value) << k;
    }
    EXPECT_TRUE(q.empty());
}

// A slider's new value replaces the old one in its place: Steer 1, Wind 30, Steer 2 gives Steer 2
// before Wind 30. Pause and Resume with nothing between them collapse into the last, but steps
// between them keep both, since a step has its meaning from the pause before it. Gusts and steps
// add up, so each is kept; a second Reset adds nothing to the one waiting, which keeps its place
// between the gusts.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LiveControlQueue,
    testing::Values(
        QueueCase{"slider_last_wins",
                  {{ControlKind::Steer, 1}, {ControlKind::Wind, 30}, {ControlKind::Steer, 2}},
                  {{ControlKind::Steer, 2}, {ControlKind::Wind, 30}}},
        QueueCase{"pause_then_resume_is_the_last",
                  {{ControlKind::Pause, 0}, {ControlKind::Resume, 0}, {ControlKind::Pause, 0}},
                  {{ControlKind::Pause, 0}}},
        QueueCase{"steps_each_kept",
                  {{ControlKind::Pause, 0},
                   {ControlKind::Step, 0},
                   {ControlKind::Step, 0},
                   {ControlKind::Resume, 0}},
                  {{ControlKind::Pause, 0},
                   {ControlKind::Step, 0},
                   {ControlKind::Step, 0},
                   {ControlKind::Resume, 0}}},
        QueueCase{"gusts_each_kept_resets_once",
                  {{ControlKind::Gust, 0},
                   {ControlKind::Reset, 0},
                   {ControlKind::Gust, 0},
                   {ControlKind::Reset, 0}},
                  {{ControlKind::Gust, 0}, {ControlKind::Reset, 0}, {ControlKind::Gust, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LiveControlQueue, AFloodHoldsAFewAndDropsTheButtonsPastItsBound) {
    boatsim::live::ControlQueue q;
    size_t dropped = 0;
    for (int k = 0; k < 100000; ++k) {
        for (const Control &c :
             {Control{ControlKind::Steer, double(k % 100)},
              Control{ControlKind::Heel, double(k % 90)}, Control{ControlKind::Gust, 0}})
            dropped += q.push(c) ? 0 : 1;
    }
    // The first round puts Steer, Heel and a Gust in the queue. From then on the sliders reuse
    // their two places and each gust takes a new one, until the bound is reached.
    EXPECT_EQ(q.size(), boatsim::live::ControlQueue::kMostQueued);
    // Two places belong to the sliders, so kMostQueued - 2 gusts fit and the rest of the 100000
    // are refused. No slider's push counts among the dropped, because replacing a value needs no
    // room.
    EXPECT_EQ(dropped, 100000u - (boatsim::live::ControlQueue::kMostQueued - 2));
    const std::vector<Control> taken = q.take();
    // The sliders stay current even in a full queue: both values are those of the last round,
    // 99999 % 100 = 99 and 99999 % 90 = 9, and they still stand in the first two places.
    EXPECT_EQ(taken[0].value, 99999 % 100);
    EXPECT_EQ(taken[1].value, 99999 % 90);
}

TEST(LiveWarnings, ComeAtMostOnceASecondOfEachKindWithTheCountHeldBack) {
    FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    using Clock = boatsim::live::WarnLimit::Clock;
    // The times are handed to warn and flush, so the test goes through three seconds of warnings
    // without waiting for them.
    const Clock::time_point t0{};
    const auto at = [t0](double s) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    {
        // The inner block ends the limiter's life before the log is read: its destructor writes
        // what it still holds, here the one warning from 3.1 s.
        boatsim::live::WarnLimit w(log);
        // The last of these comes at 999 * 0.0009 = 0.8991 s, within a second of the first. So
        // number 0 is written at once, and the other 999 are held back and counted, with the text
        // of the last one kept.
        for (int k = 0; k < 1000; ++k)
            w.warn("ignored a control message", "number " + std::to_string(k), at(k * 0.0009));
        // Another kind has its own limit and is written at once although the first kind is being
        // held back. The escape, bell and newline bytes each become a question mark, so that a
        // client's text can neither steer a terminal nor start a line of its own.
        w.warn("refused a request for another host", "a\x1b]0;x\x07\n", at(0.5));
        w.flush(at(0.99));  // not yet a second
        // Exactly one second after the first warning the held ones are due, and they come out as
        // one line: "999 more in the last second".
        w.flush(at(1.0));
        w.flush(at(1.5));  // nothing held
        // More than a second has passed since this kind was last written and nothing is held, so
        // the warning is written in full again.
        w.warn("ignored a control message", "late", at(3.0));
        w.warn("ignored a control message", "later", at(3.1));
    }  // what is held is said at the end
    // C requires a repositioning between writing to a stream and reading from it; this also goes
    // back to the first line.
    std::rewind(log);
    std::string said;
    for (int c; (c = std::fgetc(log)) != EOF;)
        said += static_cast<char>(c);
    std::fclose(log);
    EXPECT_EQ(said,
              "boatsim: live view: ignored a control message: number 0\n"
              "boatsim: live view: refused a request for another host: a?]0;x??\n"
              "boatsim: live view: ignored a control message: 999 more in the last second, the "
              "last: number 999\n"
              "boatsim: live view: ignored a control message: late\n"
              "boatsim: live view: ignored a control message: 1 more in the last second, the "
              "last: later\n");
}

// A client as plain as a socket: the status line of the answer to one request.
std::string status_of(uint16_t port, const std::string &target, const std::string &headers) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The limit on each recv: against a server that accepts and stays silent the test fails after
    // five seconds and does not hang.
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        // BoatsimServeSignal compares with this text to see that the port is closed once the
        // process has ended.
        return "no connection";
    }
    // A Host header is added unless the caller brings one, so that a case can send a foreign host,
    // or an empty one, without a second Host line in the request.
    const bool own_host = headers.find("Host:") != std::string::npos;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\n" +
        (own_host ? "" : "Host: 127.0.0.1:" + std::to_string(port) + "\r\n") + headers + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // The status line may come in pieces, so reading goes on until its end is there. A closed
    // connection, an error or the time out ends the loop too, and what came so far is returned;
    // the caller's comparison then fails.
    while (answer.find("\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// One request and the start of its answer. The server's port is known only once it listens, so
// headers may contain the word PORT, or be just "same origin", and the test fills in the rest. The
// status is compared over 12 characters, the length of "HTTP/1.1 200".
struct Request {
    const char *name;
    std::string target, headers;
    const char *status;
};

class LiveServerAnswers : public testing::TestWithParam<Request> {};

TEST_P(LiveServerAnswers, TheRightTokenAndHostOnly) {
    const Request &r = GetParam();
    // Port 0 gives each case a free port of its own, so cases can run side by side. boat.lan is
    // the one extra name allowed, which the rows page_named and socket_named rely on.
    boatsim::live::LiveServer server({"127.0.0.1", 0}, "s3cret", "<p>page</p>", nullptr,
                                     {"boat.lan"});
    const uint16_t port = server.port();
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=s3cret");
    std::string headers = r.headers;
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    // Not a header but a mark of the table: it is replaced by an upgrade request whose Origin is
    // the server's own address and port.
    if (headers == "same origin")
        headers = kUpgrade + origin;
    // PORT stands for the server's.
    for (size_t at; (at = headers.find("PORT")) != std::string::npos;)
        headers.replace(at, 4, std::to_string(port));
    EXPECT_EQ(status_of(port, r.target, headers).substr(0, 12), r.status) << headers;
}

// Host and Origin are checked separately. In socket_rebound the two agree and the foreign host is
// refused; in socket_rebound_origin_only the host is right and the origin differs. socket_named
// passes with port 8000 on both although the server listens elsewhere: the two have to match each
// other, not the bound port. An empty Host is a malformed request, 400, and not a forbidden one,
// 403. An unknown path gives 404 when the token is right.
INSTANTIATE_TEST_SUITE_P(
    Requests, LiveServerAnswers,
    testing::Values(
        Request{"page", "/?token=s3cret", "", "HTTP/1.1 200"},
        Request{"page_without_token", "/", "", "HTTP/1.1 403"},
        Request{"page_with_wrong_token", "/?token=s3creT", "", "HTTP/1.1 403"},
        Request{"page_with_longer_token", "/?token=s3cret2", "", "HTTP/1.1 403"},
        Request{"other_path", "/favicon.ico?token=s3cret", "", "HTTP/1.1 404"},
        Request{"socket", "/live?token=s3cret", kUpgrade, "HTTP/1.1 101"},
        Request{"socket_same_origin", "/live?token=s3cret", "same origin", "HTTP/1.1 101"},
        Request{"socket_without_token", "/live", kUpgrade, "HTTP/1.1 403"},
        Request{"socket_from_another_site", "/live?token=s3cret",
                kUpgrade + "Origin: http://example.org\r\n", "HTTP/1.1 403"},
        // A page of another name resolved to this machine sends its own name as
        // Host and Origin: refused whatever the token.
        Request{"page_rebound", "/?token=s3cret", "Host: rebind.example:PORT\r\n", "HTTP/1.1 403"},
        Request{"socket_rebound", "/live?token=s3cret",
                kUpgrade + "Host: rebind.example:PORT\r\nOrigin: "
                           "http://rebind.example:PORT\r\n",
                "HTTP/1.1 403"},
        Request{"socket_rebound_origin_only", "/live?token=s3cret",
                kUpgrade + "Origin: http://rebind.example:PORT\r\n", "HTTP/1.1 403"},
        Request{"page_no_host", "/?token=s3cret", "Host:\r\n", "HTTP/1.1 400"},
        Request{"page_localhost", "/?token=s3cret", "Host: LocalHost:PORT\r\n", "HTTP/1.1 200"},
        Request{"page_named", "/?token=s3cret", "Host: boat.lan\r\n", "HTTP/1.1 200"},
        Request{"socket_named", "/live?token=s3cret",
                kUpgrade + "Host: boat.lan:8000\r\nOrigin: http://boat.lan:8000\r\n",
                "HTTP/1.1 101"},
        // Another page of the same machine, on another port.
        Request{"socket_from_another_port", "/live?token=s3cret",
                kUpgrade + "Origin: http://127.0.0.1:1\r\n", "HTTP/1.1 403"},
        // The older drafts: their frames have no length.
        Request{"socket_draft_8", "/live?token=s3cret",
                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
                "8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
                "HTTP/1.1 426"},
        Request{"socket_hixie_76", "/live?token=s3cret",
                "Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key1: 4 "
                "@1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                "\r\n^n:ds[4U",
                "HTTP/1.1 426"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LiveServerControls, ReachTheQueueInOrderAndBadOnesAreOnlyWarnedOf) {
    FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // An optional, so that the test can end the server at a point of its choosing: the warnings
    // held back are written when it is destroyed, and the log is read after that.
    std::optional<boatsim::live::LiveServer> server;
    server.emplace(boatsim::live::Endpoint{"127.0.0.1", 0}, "", "<p>page</p>", log);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string upgrade = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n";
    // The handshake and the frames leave in one send, without waiting for the 101. Frames that
    // arrive together with the request must therefore not be lost. Of the six messages three are
    // good: steer -20, wind 90 and pause.
    std::string frames = upgrade;
    for (const char *m : {R"({"type":"steer","value":-20})", "{nope", R"({"type":"jibe"})",
                          R"({"type":"wind","value":90})", R"({"type":"steer","value":999})",
                          R"({"type":"pause"})"})
        frames += ws_frame(m);
    send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
    std::vector<Control> got;
    // The server reads on its own time, so the controls may come in one batch or in several;
    // appending each batch keeps their order. The limit is 200 waits of 10 ms, about two seconds.
    for (int k = 0; k < 200 && got.size() < 3; ++k) {
        server->wait_for_control(std::chrono::milliseconds(10));
        for (const Control &c : server->take_controls())
            got.push_back(c);
    }
    close(fd);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, ControlKind::Steer);
    EXPECT_EQ(got[0].value, -20);
    EXPECT_EQ(got[1].kind, ControlKind::Wind);
    EXPECT_EQ(got[2].kind, ControlKind::Pause);
    // Must come before the log is read, or the line that counts the two later warnings would be
    // missing from it.
    server.reset();  // says what it held back
    std::fflush(log);
    std::rewind(log);
    std::string warnings;
    for (int c; (c = std::fgetc(log)) != EOF;)
        warnings += static_cast<char>(c);
    std::fclose(log);
    // The first in full, the two after it within the second counted.
    EXPECT_EQ(warnings,
              "boatsim: live view: ignored a control message: not a JSON object\n"
              "boatsim: live view: ignored a control message: 2 more in the last second, the "
              "last: \"steer\" value out of range: expected a whole number from -128 to 127\n");
}

TEST(LiveServerLimits, WebSocketsPastTheBoundAreRefusedWithAReason) {
    boatsim::live::LiveServer server({"127.0.0.1", 0}, "", "<p>page</p>", nullptr);
    // The sockets are kept open here, as each holds one of the server's places for as long as it
    // lives.
    std::vector<std::unique_ptr<RawSocket>> open;
    for (size_t k = 0; k < boatsim::live::LiveServer::kMostBrowsers; ++k) {
        open.push_back(std::make_unique<RawSocket>(server.port()));
        ASSERT_EQ(open.back()->upgrade().substr(0, 12), "HTTP/1.1 101") << k;
    }
    // Frames for them all, read by none.
    for (int k = 0; k < 50; ++k)
        server.publish(std::string(8 << 10, 'x'), "");
    // Eight refusals in a row, each with a reason in its answer. The count checked afterwards
    // shows that refused sockets take no place.
    for (int k = 0; k < 8; ++k) {
        RawSocket more(server.port());
        const std::string answer = more.upgrade();
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
        EXPECT_NE(answer.find("WebSockets at once"), std::string::npos) << answer;
    }
    EXPECT_EQ(server.browsers(), boatsim::live::LiveServer::kMostBrowsers);
    // The page is still served; one closed, one more may open.
    EXPECT_EQ(status_of(server.port(), "/", "").substr(0, 12), "HTTP/1.1 200");
    open.pop_back();
    std::string answer;
    // The server learns of the closed socket a little later, so the attempt is repeated for about
    // a second. Each attempt's socket is a temporary that closes at the end of its statement and
    // does not compete with the next one.
    for (int k = 0; k < 100 && answer.substr(0, 12) != "HTTP/1.1 101"; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = RawSocket(server.port()).upgrade();
    }
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 101");
}

TEST(LiveServerListen, APortInUseIsAnErrorAtOnce) {
    // Named, so that it holds its port while the second server is being built on the same one; the
    // failure has to come out of the constructor.
    boatsim::live::LiveServer first({"127.0.0.1", 0}, "", "", nullptr);
    EXPECT_THROW(boatsim::live::LiveServer({"127.0.0.1", first.port()}, "", "", nullptr),
                 boatsim::live::ServerError);
}

// The firmware with its inputs taken over as the page's sliders do: the wind on the beam, then a
// heel past the limit and back. The vane turns, so that TIM2 counts every edge of the way.
class LiveTakeOver : public SystemTest {};

TEST_P(LiveTakeOver, SlidersBecomeTheInputsFromThatMoment) {
    board::Scenario s;
    s.duration_s = 4.0;
    s.vane_deg = board::Curve({{0.0, 0.0}, {0.010, 0.0}, {0.012, 20.0}});
    // Owned outside the setup lambda, because the events have to exist until the run reaches their
    // times, long after the lambda has returned.
    std::vector<std::unique_ptr<vchip::Event>> at;
    PulseLog pulses;
    run(s, {0.9, 1.9, 2.9, 3.9}, [&](board::Board &b) {
        pulses.wire(b);
        const auto take = [&](double t, board::Input input, double value) {
            // input and value are copied into the callback: it runs after take has returned, when
            // references to its parameters would dangle.
            at.push_back(std::make_unique<vchip::Event>(
                b.chip().scheduler, [&b, input, value] { b.take_over(input, value); }));
            at.back()->schedule_at(seconds(t));
        };
        take(0.5, board::Input::Vane, 90.0);     // half a second to turn
        take(1.0, board::Input::Battery, 11.0);  // the line says 11V from the next pass
        take(2.0, board::Input::Heel, 75.0);
        take(3.0, board::Input::Heel, 0.0);
    });
    ASSERT_EQ(samples.size(), 4u);
    // The samples fall between the take-overs: 0.9 s has the vane's of 0.5 s, 2.9 s the heel's of
    // 2.0 s and 3.9 s the return to upright of 3.0 s. The battery's value from 1.0 s must still
    // hold at 3.9 s.
    EXPECT_EQ(samples[0].vane_deg, 90.0);
    EXPECT_EQ(board().vane().position(), board::WindVane::count_of(90.0));
    EXPECT_EQ(samples[0].wind_deg, 90);
    EXPECT_EQ(samples[0].sail_deg, 30);
    EXPECT_EQ(samples[2].heel_deg, 75.0);
    EXPECT_EQ(samples[3].heel_deg, 0.0);
    EXPECT_EQ(samples[3].battery_v, 11.0);
    // Heeled: only release pulses; upright again: the wind's.
    size_t heeled = 0, upright = 0;
    for (const Pulse &p : pulses.pulses) {
        // The last tenth of a second before the heel is taken back at 3.0 s. The heel was set 0.9
        // s earlier, so the pulses of the change itself are outside this window.
        if (p.rise_s > 2.9 && p.rise_s < 3.0) {
            EXPECT_TRUE(is_pulse(p, 5)) << p.rise_s;
            ++heeled;
        }
        // Half a second after the heel starts back, so that the way to upright and the firmware's
        // reaction are over. The counts below keep the loop from passing with no pulse in a
        // window.
        if (p.rise_s > 3.5) {
            EXPECT_TRUE(is_pulse(p, 6)) << p.rise_s;
            ++upright;
        }
    }
    EXPECT_GT(heeled, 3u);
    EXPECT_GT(upright, 10u);
    const std::string text = received_text();
    EXPECT_NE(text.find("Tension de la pile : 12V"), std::string::npos);
    EXPECT_NE(text.rfind("Tension de la pile : 11V"), std::string::npos);
    // Both voltages appear in the text, and the last 11V comes after the last 12V: once taken
    // over, the battery does not go back to the scenario's value.
    EXPECT_GT(text.rfind("11V"), text.rfind("12V"));
}

// Covers each test of this fixture, the world's below included: GoogleTest pairs tests with their
// parameters when it registers them, not in the order they are written.
INSTANTIATE_TEST_SUITE_P(Builds, LiveTakeOver, testing::ValuesIn(all_builds()), build_name);

// In a world the sliders take over the true wind, and the gust button adds a gust; the vane and
// the heel stay the world's.
TEST_P(LiveTakeOver, InAWorldTheSlidersSetTheTrueWind) {
    board::Scenario s;
    s.duration_s = 13.0;
    board::WorldSetup w;
    w.wind_from_deg = {{0.0, 45.0}};
    w.wind_mps = {{0.0, 5.0}};
    s.world = w;
    std::vector<std::unique_ptr<vchip::Event>> at;
    run(s, {1.9, 4.9, 7.0, 12.5}, [&](board::Board &b) {
        const auto when = [&](double t, std::function<void()> act) {
            at.push_back(std::make_unique<vchip::Event>(b.chip().scheduler, std::move(act)));
            at.back()->schedule_at(seconds(t));
        };
        when(2.0, [&b] { b.take_over_true_wind(120.0, 9.0); });
        // Its lack of effect is seen in the sample at 4.9 s, where the vane is expected near 300
        // degrees and not at the 0 asked for here.
        when(2.0, [&b] { b.take_over(board::Input::Vane, 0.0); });  // the world's: no effect
        when(6.0, [&b] { b.add_gust(); });
    });
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_DOUBLE_EQ(samples[0].world->wind_from_deg, 45.0);
    // 75 degrees at 90 deg/s and 4 m/s at 5 m/s/s: both there within a second.
    EXPECT_DOUBLE_EQ(samples[1].world->wind_from_deg, 120.0);
    EXPECT_DOUBLE_EQ(samples[1].world->wind_mps, 9.0);
    // The vane's angle may be negative or more than a turn, and fmod keeps the sign; adding two
    // turns first brings it into 0 to 360. An angle of -60 gives 660 and then 300, which is the
    // 120 + 180 expected.
    EXPECT_NEAR(std::fmod(samples[1].vane_deg + 720.0, 360.0), 120.0 + 180.0, 5.0);
    // At 7.0 s, one second after the gust was added, the wind is 9 * 1.5 = 13.5 m/s; by 12.5 s the
    // gust has passed and the 9 m/s set before it is back.
    EXPECT_NEAR(samples[2].world->wind_mps, 13.5, 0.01);  // half as strong again, held
    EXPECT_DOUBLE_EQ(samples[3].world->wind_mps, 9.0);
}

// The world's controls as the live view applies them, on a world run with no firmware: the wind
// the sliders set, a gust of the world's live gust settings, a wind the world cannot step
// refused, the heel's slider refused, and the same controls at the same instants give the same
// run.
vchip::Time at_seconds(double s) {
    // Seconds to the scheduler's picoseconds. The added half rounds to the nearest, as the product
    // may come out a fraction below a whole number and the cast alone would cut it to one less.
    // Meant for times from 0 up.
    return static_cast<vchip::Time>(s * 1e12 + 0.5);
}

// A board in a world, with no firmware, advanced by hand: a test moves the time, applies a control
// and looks at the world at exact instants.
struct WorldRun {
    explicit WorldRun(const board::WorldSetup &setup) : board(scenario(setup), 1) {}
    // Static because the constructor calls it to build the argument for board, before that member
    // exists.
    static board::Scenario scenario(const board::WorldSetup &setup) {
        board::Scenario s;
        s.world = setup;
        return s;
    }
    // Brings the run to t_s and then applies the control, so calls have to come in time order; the
    // same instant twice is fine. An empty result means no objection, a text is the reason for a
    // refusal. It is also empty for a kind that is not the world's, such as Steer, so it does not
    // prove that the world changed.
    std::optional<std::string> at(double t_s, ControlKind kind, double value = 0) {
        board.chip().scheduler.advance_to(at_seconds(t_s));
        return boatsim::live::apply_to_world(board, Control{kind, value});
    }
    // The world's part of an observation is optional; taking it unchecked is right because
    // scenario always sets a world.
    board::WorldView view() { return *board.observe(NoFirmware{}).world; }
    // observe asks a probe for the firmware's own values. This one answers each question with
    // nothing, so that the world can be observed alone.
    struct NoFirmware : board::FirmwareProbe {
        std::optional<int> wind_deg() const override { return std::nullopt; }
        std::optional<int> sail_deg() const override { return std::nullopt; }
        std::optional<uint32_t> moy() const override { return std::nullopt; }
    };
    board::Board board;
};

TEST(LiveWorldControls, SetTheTrueWindAndAddTheButtonsGust) {
    board::WorldSetup setup;
    setup.wind_from_deg = {{0.0, 45.0}};
    setup.wind_mps = {{0.0, 5.0}};
    setup.params.live_gust_factor = 1.5;
    setup.params.live_gust_rise_s = 0.4;
    setup.params.live_gust_hold_s = 1.0;
    setup.params.live_gust_fall_s = 0.4;
    WorldRun run(setup);
    run.board.chip().scheduler.advance_to(at_seconds(1.0));
    const double vane_before = run.board.observe(WorldRun::NoFirmware{}).vane_deg;
    EXPECT_EQ(run.at(1.0, ControlKind::Wind, 200.0), std::nullopt);
    EXPECT_EQ(run.at(1.0, ControlKind::WindSpeed, 8.0), std::nullopt);
    // As fast as a wind shifts and freshens, from the world's next step on, then held.
    run.board.chip().scheduler.advance_to(at_seconds(1.5));
    // Half a second after the control the wind is on its way, 0.5 s of turning from 45 degrees.
    // The tolerance is what it turns in one world step, as the change starts with the next step,
    // plus a little for rounding.
    EXPECT_NEAR(run.view().wind_from_deg, 45.0 + 0.5 * world::TrueWind::kShiftDegPerS,
                world::kStep * world::TrueWind::kShiftDegPerS + 1e-9);
    run.board.chip().scheduler.advance_to(at_seconds(3.0));
    // From 45 to 200 is 155 degrees, about 1.7 s at 90 deg/s, so two seconds suffice; the 3 m/s
    // more take 0.6 s at 5 m/s/s. Exact equality shows that the wind stops at the value asked for
    // and does not overshoot.
    EXPECT_DOUBLE_EQ(run.view().wind_from_deg, 200.0);
    EXPECT_DOUBLE_EQ(run.view().wind_mps, 8.0);
    // The vane swings round after the wind; soon after it stands in the new wind.
    run.board.chip().scheduler.advance_to(at_seconds(5.0));
    const board::Observation settled = run.board.observe(WorldRun::NoFirmware{});
    const double index = setup.params.vane_index_awa_deg;
    // The difference is wrapped because the angles may lie a whole turn apart and still mean the
    // same direction.
    EXPECT_NEAR(world::wrap_deg(settled.vane_deg + index - settled.world->awa_deg), 0.0, 2.0);
    EXPECT_GT(std::fabs(world::wrap_deg(settled.vane_deg - vane_before)), 90.0);
    // The gust: 1.5 times the 8 m/s at its height, held a second, then back to 8.
    EXPECT_EQ(run.at(5.0, ControlKind::Gust), std::nullopt);
    // The gust rises until 5.4 s and holds until 6.4 s, so 5.9 s is the middle of its height: 8 *
    // 1.5 = 12 m/s. It has fallen by 6.8 s, and the next look is at 6.9 s.
    run.board.chip().scheduler.advance_to(at_seconds(5.0 + 0.4 + 0.5));
    EXPECT_NEAR(run.view().wind_mps, 12.0, 1e-9);
    run.board.chip().scheduler.advance_to(at_seconds(5.0 + 0.4 + 1.0 + 0.4 + 0.1));
    EXPECT_NEAR(run.view().wind_mps, 8.0, 1e-9);
    // In a world run the world heels the boat; steering is not the world's to take.
    EXPECT_NE(run.at(7.0, ControlKind::Heel, 30.0), std::nullopt);
    EXPECT_EQ(run.at(7.0, ControlKind::Steer, 10.0), std::nullopt);
}

TEST(LiveWorldControls, AWindTheWorldCannotStepIsRefusedAndTheWindStays) {
    // A short vane swings fast: in 10 m/s it needs more sub-steps than the world takes.
    board::WorldSetup setup;
    setup.wind_mps = {{0.0, 2.0}};
    setup.params.vane_wavelength_m = 0.1;
    setup.params.live_gust_factor = 3.0;
    WorldRun run(setup);
    const std::optional<std::string> refused = run.at(1.0, ControlKind::WindSpeed, 20.0);
    ASSERT_NE(refused, std::nullopt);
    // The reason has to name the setting that makes the wind too strong to step, so that whoever
    // reads it knows what to change.
    EXPECT_NE(refused->find("vane_wavelength_m"), std::string::npos) << *refused;
    run.board.chip().scheduler.advance_to(at_seconds(1.1));
    // A refusal must leave nothing half done: the wind is still the setup's 2 m/s, and the next
    // line shows that a weaker wind is accepted afterwards.
    EXPECT_DOUBLE_EQ(run.view().wind_mps, 2.0);
    EXPECT_EQ(run.at(1.1, ControlKind::WindSpeed, 4.0), std::nullopt);
    run.board.chip().scheduler.advance_to(at_seconds(2.0));  // freshened to 4
    // Gusts on gusts add up, until one would blow too hard for the world.
    size_t taken = 0;
    // The gusts are all added at the same instant, so each comes on top of those before it. The
    // refused one ends the loop uncounted, and the limit of 10 ends it if none is refused.
    for (; taken < 10 && run.at(2.0, ControlKind::Gust) == std::nullopt; ++taken) {
    }
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, 10u);
    run.board.chip().scheduler.advance_to(at_seconds(2.6));
    // A factor of 3 adds twice the 4 m/s wind, 8 m/s, for each gust taken: one gives at most 12
    // m/s. A refused gust that blew all the same could push the wind past this limit.
    EXPECT_LE(run.view().wind_mps, 4.0 + 2.0 * 4.0 * static_cast<double>(taken) + 1e-9);
    EXPECT_GT(run.view().wind_mps, 4.0);
}

TEST(LiveWorldControls, AreRefusedInARunWithoutAWorld) {
    board::Board bench(board::Scenario{}, 1);
    // Wind speed and gusts exist only in a world, so a bench run refuses both with a reason. The
    // wind direction below is no error there, as the bench has a vane the slider can turn.
    for (const ControlKind kind : {ControlKind::WindSpeed, ControlKind::Gust})
        EXPECT_NE(boatsim::live::apply_to_world(bench, Control{kind, 1.0}), std::nullopt);
    EXPECT_EQ(boatsim::live::apply_to_world(bench, Control{ControlKind::Wind, 1.0}), std::nullopt);
}

TEST(LiveWorldControls, TheSameControlsAtTheSameInstantsGiveTheSameRun) {
    board::WorldSetup setup;
    setup.params.turbulence_intensity = 0.15;
    setup.params.turbulence_dir_deg = 5;
    // Builds a fresh run at each call, so the second cannot inherit anything from the first. With
    // turbulence on, equal results also need the same sequence of random gusts.
    const auto sail = [&setup] {
        WorldRun run(setup);
        run.at(0.5, ControlKind::WindSpeed, 9.0);
        run.at(1.234, ControlKind::Gust);
        run.at(2.0, ControlKind::Wind, 120.0);
        run.board.chip().scheduler.advance_to(at_seconds(5.0));
        const board::Observation o = run.board.observe(WorldRun::NoFirmware{});
        return std::vector<double>{o.vane_deg, o.heel_deg, o.world->wind_mps,
                                   o.world->wind_from_deg, o.world->heeling_moment_nm};
    };
    const std::vector<double> first = sail();
    // Compared without a tolerance: the runs have to agree in each double, not just closely.
    EXPECT_EQ(sail(), first);
    EXPECT_GT(std::fabs(first[1]), 1.0);  // the wind heels it
}

TEST(LiveTakeOverCurve, RampsFromWhereTheCurveWasAndHolds) {
    board::Scenario s;
    // The curve rises by 10 degrees a second, hence 20 at one second, where the take-over happens.
    s.heel_deg = board::Curve({{0.0, 10.0}, {10.0, 110.0}});
    board::Board b(s, 1);
    b.chip().scheduler.advance_to(vchip::kS);  // heel 20 by the scenario
    b.take_over(board::Input::Heel, -25.0);
    const board::Curve &heel = b.scenario().heel_deg;
    EXPECT_DOUBLE_EQ(heel.at(vchip::kS), 20.0);
    // The ramp starts from the 20 degrees the curve had at that moment, not from a jump. A quarter
    // of a second later it has gone a quarter of kHeelDegPerS; the whole 45 degrees to -25 must be
    // done within half a second.
    EXPECT_DOUBLE_EQ(heel.at(vchip::kS + vchip::kS / 4), 20.0 - 0.25 * board::Board::kHeelDegPerS);
    EXPECT_DOUBLE_EQ(heel.at(vchip::kS + vchip::kS / 2), -25.0);
    // The value holds to the end of time: the scenario's later point, 110 degrees at 10 s, no
    // longer has a say.
    EXPECT_DOUBLE_EQ(heel.at(vchip::kMaxTime), -25.0);
}

// boatsim --serve on the command line: bad options are refused before it listens, and a signal
// ends it as it ends any run, server closed.
class BoatsimServe : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X's, so the pattern has to be a string of
        // its own that can be changed. A directory for each test keeps the outputs of tests run
        // side by side apart.
        std::string pattern = testing::TempDir() + "serve_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(BoatsimServe, BadOptionsExitWithTwo) {
    // Besides bad values there are options that do not go together: a token or a speed without
    // --serve, and --serve with --bench or --pty. Each row needs at least two arguments, as the
    // failure message prints the first two.
    const std::vector<std::vector<std::string>> cases = {
        {"--serve", "0.0.0.0:0"},          {"--serve", "127.0.0.1:99999"},
        {"--serve", "0", "--speed", "-1"}, {"--serve", "0", "--serve-token", "a/b"},
        {"--serve-token", "abc"},          {"--speed", "max"},
        {"--serve", "0", "--bench"},       {"--serve", "0", "--pty"}};
    for (const auto &args : cases) {
        Child child(args, path("out"), path("err"));
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(20), 2) << args[0] << " " << args[1] << ": " << child.err();
        EXPECT_FALSE(child.err().empty());
    }
}

struct ServeStop {
    const char *name;
    int signal;
    // Runs the firmware image in place of the host build; the case is skipped where the build has
    // no image.
    bool image;
};

class BoatsimServeSignal : public BoatsimServe, public testing::WithParamInterface<ServeStop> {};

TEST_P(BoatsimServeSignal, EndsTheRunAndClosesTheServer) {
    const ServeStop &c = GetParam();
    // The link on stdout too, to see the boat sailing before it is stopped.
    std::vector<std::string> args = {"--serve", "127.0.0.1:0", "--echo-link"};
    if (c.image) {
#ifdef ORVANEL_IMAGE_ELF
        args.insert(args.end(), {"--image", ORVANEL_IMAGE_ELF});
#else
        GTEST_SKIP() << "no image in this build";
#endif
    }
    Child child(args, path("out"), path("err"));
    ASSERT_TRUE(child.started());
    const int port = served_port(child);
    ASSERT_GT(port, 0) << child.err();
    EXPECT_EQ(status_of(static_cast<uint16_t>(port), "/", "").substr(0, 12), "HTTP/1.1 200");
    // At 1x the boat homes in about half a second, then greets.
    for (int k = 0; k < 400 && slurp(path("out")).find("bonjour bateau\r\n") == std::string::npos;
         ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(slurp(path("out")).find("bonjour bateau\r\n"), std::string::npos);
    const auto sent = std::chrono::steady_clock::now();
    child.signal(c.signal);
    const int status = child.wait(10);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    RecordProperty("seconds_to_stop", std::to_string(took));
    // The shell's convention for a run ended by a signal, 128 plus its number: 130 for SIGINT and
    // 143 for SIGTERM.
    EXPECT_EQ(status, 128 + c.signal) << child.err();
    EXPECT_LT(took, 2.0);
    // The process is gone by now, so a refused connection shows that nothing else still holds the
    // listening port.
    EXPECT_EQ(status_of(static_cast<uint16_t>(port), "/", ""), "no connection");
}

INSTANTIATE_TEST_SUITE_P(Stops, BoatsimServeSignal,
                         testing::Values(ServeStop{"int_host", SIGINT, false},
                                         ServeStop{"term_host", SIGTERM, false},
                                         ServeStop{"int_image", SIGINT, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// What a client may send without reading a byte of the answers, each against a served boat: its
// memory stays where it was and its log says a line a second at most.
struct Flood {
    const char *name;
    std::string handshake;  // up to the frames
    std::string first;      // once, then
    std::string repeated;   // again and again
    const char *refused;    // the answer's status when the handshake is refused, else null
    bool closed;            // by the server, before the flood is over
};

std::string repeat(const std::string &what, size_t times) {
    std::string out;
    for (size_t k = 0; k < times; ++k)
        out += what;
    return out;
}

const std::string kRfc6455 = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n";
const std::string kHixie76 =
    "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n"
    "^n:ds[4U";
// The casts are needed: where char is signed, 0x89 and 0x80 do not fit it, and an initializer list
// does not allow the narrowing.
const std::string kEmptyPing = {static_cast<char>(0x89), static_cast<char>(0x80), 1, 2, 3, 4};

class BoatsimServeFlood : public BoatsimServe, public testing::WithParamInterface<Flood> {};

TEST_P(BoatsimServeFlood, KeepsItsMemoryAndItsLog) {
    const Flood &f = GetParam();
    live_client::measured_children_keep_little();
    Child child({"--serve", "127.0.0.1:0"}, path("out"), path("err"));
    ASSERT_TRUE(child.started());
    const int port = served_port(child);
    ASSERT_GT(port, 0) << child.err();
    // Taken once the server listens, so that starting up is not counted. A process's peak does not
    // fall, so the unsigned difference below cannot wrap.
    const size_t before = peak_memory(child.pid());
    RawSocket flood(static_cast<uint16_t>(port));
    ASSERT_TRUE(flood.send_all(f.handshake + f.first));
    // At most 64 MB or 8 s of it, unless the server closes first.
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // Each round sends the repeated block whole. With the pings' 60000 bytes, 64 MB takes 1119
    // rounds. A failed send means that the server has closed, and it ends the loop early.
    while (sent < (size_t{64} << 20) && std::chrono::steady_clock::now() < end &&
           flood.send_all(f.repeated))
        sent += f.repeated.size();
    const size_t after = peak_memory(child.pid());
    RecordProperty("bytes_sent", std::to_string(sent));
    RecordProperty("peak_memory_growth", std::to_string(after - before));
    // The bound is half of the 64 MB a full flood sends, so a server that kept what it receives
    // would go past it.
    EXPECT_LT(after - before, size_t{32} << 20) << sent << " bytes sent";
    // One more send tells why the loop ended: it fails if the server closed the connection and
    // succeeds if the size or the time ran out.
    const bool closed = !flood.send_all(f.repeated);
    EXPECT_EQ(closed, f.closed) << sent << " bytes sent";
    if (f.refused) {
        EXPECT_EQ(flood.head().substr(0, 12), f.refused);
    }
    // The boat still serves its page.
    EXPECT_EQ(status_of(static_cast<uint16_t>(port), "/", "").substr(0, 12), "HTTP/1.1 200");
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(10), 130) << child.err();
    EXPECT_LT(child.err().size(), 2000u) << child.err().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, BoatsimServeFlood,
    testing::Values(
        // Pings whose pongs are never read: the server answers while they leave, then closes.
        Flood{"pings_unread", kRfc6455, "", repeat(kEmptyPing, 10000), nullptr, true},
        // An old draft's frame that never ends: the handshake is refused before any frame.
        Flood{"old_draft_frame_without_end", kHixie76, std::string(1, '\0'),
              std::string(64 << 10, 'a'), "HTTP/1.1 426", true},
        // Controls while paused: the last of each waits for the run.
        Flood{"controls_while_paused", kRfc6455, ws_frame(R"({"type":"pause"})"),
              repeat(ws_frame(R"({"type":"steer","value":-20})") +
                         ws_frame(R"({"type":"wind","value":90})") + ws_frame(R"({"type":"step"})"),
                     1000),
              nullptr, false},
        // Bad controls: each ignored, a line a second.
        Flood{"bad_controls", kRfc6455, "", repeat(ws_frame("{nope"), 5000), nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Reset from the page: the run so far is kept whole under numbered names, never over a file
// already there, and the next run writes the names given; the scenario is the one read at the
// start, even from a pipe, which cannot be read again.
class BoatsimServeReset : public BoatsimServe {
  protected:
    // Resets the served boat `times` times, then stops it; its exit status.
    int reset(Child &child, int times) {
        // Each run announces its server anew, so turn k waits for the k-th announcement. Asking
        // for a count keeps an earlier run's line from being taken for the new one.
        for (int k = 1; k <= times; ++k) {
            const int port = served_port(child, static_cast<size_t>(k));
            EXPECT_GT(port, 0) << child.err();
            if (port == 0)
                return -1;
            // A moment of the run to keep first.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            RawSocket page(static_cast<uint16_t>(port));
            EXPECT_EQ(page.upgrade().substr(0, 12), "HTTP/1.1 101");
            EXPECT_TRUE(page.send_all(ws_frame(R"({"type":"reset"})")));
        }
        // Waits for the run after the last reset, so that the signal stops a run under way and
        // does not fall into the reset itself.
        EXPECT_GT(served_port(child, static_cast<size_t>(times + 1)), 0) << child.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        child.signal(SIGINT);
        return child.wait(10);
    }
    // A trace is whole: its header, and rows from 0 on, in time order, the last one complete.
    static void expect_whole_trace(const std::string &text, const std::string &name) {
        ASSERT_EQ(text.rfind("t_s,", 0), 0u) << name;
        std::istringstream rows(text.substr(text.find('\n') + 1));
        // Below the first row's 0, so that the strict comparison holds for that row as well. stod
        // reads the time and stops at the comma after it.
        double last = -1;
        size_t count = 0;
        for (std::string row; std::getline(rows, row); ++count) {
            const double t = std::stod(row);
            EXPECT_GT(t, last) << name << " row " << count;
            last = t;
        }
        EXPECT_GT(count, 10u) << name;
        // getline returns a last row with or without its newline, so a row cut off at the end is
        // found only by looking at the last byte.
        EXPECT_EQ(text.back(), '\n') << name;
        EXPECT_EQ(text.substr(text.find('\n') + 1, 9), "0.000000,") << name;
    }
};

TEST_F(BoatsimServeReset, KeepsEachRunsOutputsWholeUnderNumberedNames) {
    {
        // Takes the first number before the boat needs it. The kept traces must then start at
        // t.2.csv, and this file's text must be unchanged at the end.
        std::ofstream mine(path("t.1.csv"));
        mine << "not the boat's\n";
    }
    Child child({"--serve", "127.0.0.1:0", "--trace", path("t.csv"), "--vcd", path("w.vcd"),
                 "--serial-log", "/dev/null"},
                path("out"), path("err"));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(reset(child, 2), 130) << child.err();
    EXPECT_EQ(slurp(path("t.1.csv")), "not the boat's\n");
    // Two resets make three runs: the first two are kept as t.2.csv and t.3.csv, and the third has
    // the name given. The waveforms are numbered on their own and start at w.1.vcd, as no file
    // stood in their way.
    for (const char *trace : {"t.2.csv", "t.3.csv", "t.csv"})
        expect_whole_trace(slurp(path(trace)), trace);
    for (const char *vcd : {"w.1.vcd", "w.2.vcd", "w.vcd"}) {
        const std::string text = slurp(path(vcd));
        EXPECT_EQ(text.rfind("$version", 0), 0u) << vcd << ": " << text.substr(0, 40);
        EXPECT_NE(text.find("$enddefinitions $end\n#0\n"), std::string::npos) << vcd;
    }
    EXPECT_FALSE(std::filesystem::exists(path("w.3.vcd")));
    const std::string err = child.err();
    EXPECT_NE(err.find("the run so far kept, " + path("t.csv") + " as " + path("t.2.csv") + ", " +
                       path("w.vcd") + " as " + path("w.1.vcd") + "; from power-on again"),
              std::string::npos)
        << err;
}

TEST_F(BoatsimServeReset, SailsTheScenarioReadFromAPipeAgain) {
    ASSERT_EQ(mkfifo(path("scenario").c_str(), 0600), 0);
    // Held open by the test, so that the child's open does not wait for a writer.
    const int pipe = open(path("scenario").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    Child child({"--serve", "127.0.0.1:0", "--scenario", "-", "--trace", path("t.csv")},
                path("out"), path("err"), BOATSIM_PATH, path("scenario"));
    ASSERT_TRUE(child.started());
    const std::string scenario = slurp(ORVANEL_SCENARIOS_DIR "/reach.json");
    ASSERT_EQ(write(pipe, scenario.data(), scenario.size()), static_cast<ssize_t>(scenario.size()));
    // The end of the scenario for the child: a reader of a pipe sees the end of file only when its
    // last writer has closed.
    close(pipe);
    EXPECT_EQ(reset(child, 1), 130) << child.err();
    // Both runs in the reach's world (its columns), from the same first instant.
    std::vector<std::string> first_rows;
    for (const char *trace : {"t.1.csv", "t.csv"}) {
        const std::string text = slurp(path(trace));
        expect_whole_trace(text, trace);
        EXPECT_NE(text.find(",wind_from_deg,wind_mps,"), std::string::npos) << trace;
        std::istringstream rows(text);
        std::string header, first;
        std::getline(rows, header);
        std::getline(rows, first);
        first_rows.push_back(first);
    }
    EXPECT_EQ(first_rows[0], first_rows[1]);
    EXPECT_EQ(child.err().find("<stdin>: "), std::string::npos) << child.err();
}

// Controls sent while paused: the last steering byte reaches the boat once it sails again, and
// not each of those before it.
TEST_F(BoatsimServe, WhilePausedTheLastSteeringWins) {
    Child child({"--serve", "127.0.0.1:0", "--serial-log", path("s.log")}, path("out"),
                path("err"));
    ASSERT_TRUE(child.started());
    const int port = served_port(child);
    ASSERT_GT(port, 0) << child.err();
    RawSocket page(static_cast<uint16_t>(port));
    ASSERT_EQ(page.upgrade().substr(0, 12), "HTTP/1.1 101");
    std::string controls = ws_frame(R"({"type":"pause"})");
    // The values go round from 1 to 99 and 0, and the last one sent is 2000 % 100 = 0, which
    // differs from the 1 that came first.
    for (int k = 1; k <= 2000; ++k)
        controls += ws_frame(R"({"type":"steer","value":)" + std::to_string(k % 100) + "}");
    ASSERT_TRUE(page.send_all(controls));
    // Gives the server time to read the whole batch before the resume, so that the steering values
    // wait together and collapse into one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(page.send_all(ws_frame(R"({"type":"resume"})")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(10), 130) << child.err();
    std::istringstream log(slurp(path("s.log")));
    std::vector<std::string> sent;
    for (std::string line; std::getline(log, line);) {
        // The mark " peer->boat " is 12 characters long, spaces included; the four after it are
        // the byte as text, such as 0x00.
        if (line.find(" peer->boat ") != std::string::npos)
            sent.push_back(line.substr(line.find(" peer->boat ") + 12, 4));
    }
    // The first ones found the link free; the last took the place of all the others.
    ASSERT_FALSE(sent.empty());
    EXPECT_LE(sent.size(), 3u);
    EXPECT_EQ(sent.back(), "0x00");  // 2000 % 100
}

}  // namespace
