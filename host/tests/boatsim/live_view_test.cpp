// The live view's parts that need no browser: the controls a message may carry, the options of
// --serve, the server's answers to requests with and without the token (over a plain socket), a
// WebSocket's controls reaching the run's queue, the board's inputs taken over from a moment on,
// and boatsim --serve stopping on a signal. The page itself is tested in Chromium
// (host/tests/browser).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/adxl345.h"
#include "board/wind_vane.h"
#include "boatsim_process.h"
#include "control.h"
#include "live_view.h"
#include "live_server.h"
#include "serve.h"
#include "servo_pulses.h"
#include "system_fixture.h"

namespace {

using boatsim::live::Control;
using boatsim::live::ControlKind;
using boatsim_process::Child;
using boatsim_process::slurp;

struct Message {
    const char *name;
    const char *text;
    bool taken;
    ControlKind kind;
    double value;
};

class LiveControl : public testing::TestWithParam<Message> {};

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

const std::string kLong = "{\"type\":\"pause\",\"pad\":\"" + std::string(300, 'x') + "\"}";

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

struct ServeCase {
    const char *name;
    const char *where, *token;
    bool token_given;
    const char *speed;
    bool ok;
    const char *address;
    int port;
    double speed_value;
};

class LiveServeOptions : public testing::TestWithParam<ServeCase> {};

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
    EXPECT_TRUE(same_token("abc", "abc"));
    EXPECT_FALSE(same_token("abd", "abc"));
    EXPECT_FALSE(same_token("ab", "abc"));
    EXPECT_FALSE(same_token("abcd", "abc"));
    EXPECT_FALSE(same_token("", "abc"));
    EXPECT_EQ(token_of("/?token=abc"), "abc");
    EXPECT_EQ(token_of("/live?x=1&token=abc&y=2"), "abc");
    EXPECT_EQ(token_of("/?mytoken=abc"), "");
    EXPECT_EQ(token_of("/token=abc"), "");
    EXPECT_EQ(boatsim::live::path_of("/live?token=abc"), "/live");
}

// A client as plain as a socket: the status line of the answer to one request.
std::string status_of(uint16_t port, const std::string &target, const std::string &headers) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return "no connection";
    }
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                headers + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

struct Request {
    const char *name;
    std::string target, headers;
    const char *status;
};

class LiveServerAnswers : public testing::TestWithParam<Request> {};

TEST_P(LiveServerAnswers, TheRightTokenOnly) {
    const Request &r = GetParam();
    boatsim::live::LiveServer server({"127.0.0.1", 0}, "s3cret", "<p>page</p>", nullptr);
    const uint16_t port = server.port();
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=s3cret");
    std::string headers = r.headers;
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    if (headers == "same origin")
        headers = kUpgrade + origin;
    EXPECT_EQ(status_of(port, r.target, headers).substr(0, 12), r.status);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LiveServerAnswers,
    testing::Values(Request{"page", "/?token=s3cret", "", "HTTP/1.1 200"},
                    Request{"page_without_token", "/", "", "HTTP/1.1 403"},
                    Request{"page_with_wrong_token", "/?token=s3creT", "", "HTTP/1.1 403"},
                    Request{"page_with_longer_token", "/?token=s3cret2", "", "HTTP/1.1 403"},
                    Request{"other_path", "/favicon.ico?token=s3cret", "", "HTTP/1.1 404"},
                    Request{"socket", "/live?token=s3cret", kUpgrade, "HTTP/1.1 101"},
                    Request{"socket_same_origin", "/live?token=s3cret", "same origin",
                            "HTTP/1.1 101"},
                    Request{"socket_without_token", "/live", kUpgrade, "HTTP/1.1 403"},
                    Request{"socket_from_another_site", "/live?token=s3cret",
                            kUpgrade + "Origin: http://example.org\r\n", "HTTP/1.1 403"}),
    [](const auto &info) { return std::string(info.param.name); });

// One masked text frame, as a browser sends it (payload under 126 bytes).
std::string ws_frame(const std::string &payload) {
    std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t k = 0; k < payload.size(); ++k)
        f += static_cast<char>(payload[k] ^ mask[k % 4]);
    return f;
}

TEST(LiveServerControls, ReachTheQueueInOrderAndBadOnesAreOnlyWarnedOf) {
    FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    boatsim::live::LiveServer server({"127.0.0.1", 0}, "", "<p>page</p>", log);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string upgrade = "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n";
    std::string frames = upgrade;
    for (const char *m : {R"({"type":"steer","value":-20})", "{nope", R"({"type":"jibe"})",
                          R"({"type":"wind","value":90})", R"({"type":"steer","value":999})",
                          R"({"type":"pause"})"})
        frames += ws_frame(m);
    send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
    std::vector<Control> got;
    for (int k = 0; k < 200 && got.size() < 3; ++k) {
        server.wait_for_control(std::chrono::milliseconds(10));
        for (const Control &c : server.take_controls())
            got.push_back(c);
    }
    close(fd);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, ControlKind::Steer);
    EXPECT_EQ(got[0].value, -20);
    EXPECT_EQ(got[1].kind, ControlKind::Wind);
    EXPECT_EQ(got[2].kind, ControlKind::Pause);
    std::fflush(log);
    std::rewind(log);
    std::string warnings;
    for (int c; (c = std::fgetc(log)) != EOF;)
        warnings += static_cast<char>(c);
    std::fclose(log);
    size_t count = 0;
    for (size_t at = warnings.find("ignored a control message"); at != std::string::npos;
         at = warnings.find("ignored a control message", at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << warnings;
}

TEST(LiveServerListen, APortInUseIsAnErrorAtOnce) {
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
    std::vector<std::unique_ptr<vchip::Event>> at;
    PulseLog pulses;
    run(s, {0.9, 1.9, 2.9, 3.9}, [&](board::Board &b) {
        pulses.wire(b);
        const auto take = [&](double t, board::Input input, double value) {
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
        if (p.rise_s > 2.9 && p.rise_s < 3.0) {
            EXPECT_TRUE(is_pulse(p, 5)) << p.rise_s;
            ++heeled;
        }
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
    EXPECT_GT(text.rfind("11V"), text.rfind("12V"));
}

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
        when(2.0, [&b] { b.take_over(board::Input::Vane, 0.0); });  // the world's: no effect
        when(6.0, [&b] { b.add_gust(); });
    });
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_DOUBLE_EQ(samples[0].world->wind_from_deg, 45.0);
    // 75 degrees at 90 deg/s and 4 m/s at 5 m/s/s: both there within a second.
    EXPECT_DOUBLE_EQ(samples[1].world->wind_from_deg, 120.0);
    EXPECT_DOUBLE_EQ(samples[1].world->wind_mps, 9.0);
    EXPECT_NEAR(std::fmod(samples[1].vane_deg + 720.0, 360.0), 120.0 + 180.0, 5.0);
    EXPECT_NEAR(samples[2].world->wind_mps, 13.5, 0.01);  // half as strong again, held
    EXPECT_DOUBLE_EQ(samples[3].world->wind_mps, 9.0);
}

// The world's controls as the live view applies them, on a world run with no firmware: the wind
// the sliders set, a gust of the world's live gust settings, a wind the world cannot step
// refused, the heel's slider refused, and the same controls at the same instants give the same
// run.
vchip::Time at_seconds(double s) {
    return static_cast<vchip::Time>(s * 1e12 + 0.5);
}

struct WorldRun {
    explicit WorldRun(const board::WorldSetup &setup) : board(scenario(setup), 1) {}
    static board::Scenario scenario(const board::WorldSetup &setup) {
        board::Scenario s;
        s.world = setup;
        return s;
    }
    std::optional<std::string> at(double t_s, ControlKind kind, double value = 0) {
        board.chip().scheduler.advance_to(at_seconds(t_s));
        return boatsim::live::apply_to_world(board, Control{kind, value});
    }
    board::WorldView view() { return *board.observe(NoFirmware{}).world; }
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
    EXPECT_NEAR(run.view().wind_from_deg, 45.0 + 0.5 * world::TrueWind::kShiftDegPerS,
                world::kStep * world::TrueWind::kShiftDegPerS + 1e-9);
    run.board.chip().scheduler.advance_to(at_seconds(3.0));
    EXPECT_DOUBLE_EQ(run.view().wind_from_deg, 200.0);
    EXPECT_DOUBLE_EQ(run.view().wind_mps, 8.0);
    // The vane swings round after the wind; soon after it stands in the new wind.
    run.board.chip().scheduler.advance_to(at_seconds(5.0));
    const board::Observation settled = run.board.observe(WorldRun::NoFirmware{});
    const double index = setup.params.vane_index_awa_deg;
    EXPECT_NEAR(world::wrap_deg(settled.vane_deg + index - settled.world->awa_deg), 0.0, 2.0);
    EXPECT_GT(std::fabs(world::wrap_deg(settled.vane_deg - vane_before)), 90.0);
    // The gust: 1.5 times the 8 m/s at its height, held a second, then back to 8.
    EXPECT_EQ(run.at(5.0, ControlKind::Gust), std::nullopt);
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
    EXPECT_NE(refused->find("vane_wavelength_m"), std::string::npos) << *refused;
    run.board.chip().scheduler.advance_to(at_seconds(1.1));
    EXPECT_DOUBLE_EQ(run.view().wind_mps, 2.0);
    EXPECT_EQ(run.at(1.1, ControlKind::WindSpeed, 4.0), std::nullopt);
    run.board.chip().scheduler.advance_to(at_seconds(2.0));  // freshened to 4
    // Gusts on gusts add up, until one would blow too hard for the world.
    size_t taken = 0;
    for (; taken < 10 && run.at(2.0, ControlKind::Gust) == std::nullopt; ++taken) {
    }
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, 10u);
    run.board.chip().scheduler.advance_to(at_seconds(2.6));
    EXPECT_LE(run.view().wind_mps, 4.0 + 2.0 * 4.0 * static_cast<double>(taken) + 1e-9);
    EXPECT_GT(run.view().wind_mps, 4.0);
}

TEST(LiveWorldControls, AreRefusedInARunWithoutAWorld) {
    board::Board bench(board::Scenario{}, 1);
    for (const ControlKind kind : {ControlKind::WindSpeed, ControlKind::Gust})
        EXPECT_NE(boatsim::live::apply_to_world(bench, Control{kind, 1.0}), std::nullopt);
    EXPECT_EQ(boatsim::live::apply_to_world(bench, Control{ControlKind::Wind, 1.0}), std::nullopt);
}

TEST(LiveWorldControls, TheSameControlsAtTheSameInstantsGiveTheSameRun) {
    board::WorldSetup setup;
    setup.params.turbulence_intensity = 0.15;
    setup.params.turbulence_dir_deg = 5;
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
    EXPECT_EQ(sail(), first);
    EXPECT_GT(std::fabs(first[1]), 1.0);  // the wind heels it
}

TEST(LiveTakeOverCurve, RampsFromWhereTheCurveWasAndHolds) {
    board::Scenario s;
    s.heel_deg = board::Curve({{0.0, 10.0}, {10.0, 110.0}});
    board::Board b(s, 1);
    b.chip().scheduler.advance_to(vchip::kS);  // heel 20 by the scenario
    b.take_over(board::Input::Heel, -25.0);
    const board::Curve &heel = b.scenario().heel_deg;
    EXPECT_DOUBLE_EQ(heel.at(vchip::kS), 20.0);
    EXPECT_DOUBLE_EQ(heel.at(vchip::kS + vchip::kS / 4), 20.0 - 0.25 * board::Board::kHeelDegPerS);
    EXPECT_DOUBLE_EQ(heel.at(vchip::kS + vchip::kS / 2), -25.0);
    EXPECT_DOUBLE_EQ(heel.at(vchip::kMaxTime), -25.0);
}

// boatsim --serve on the command line: bad options are refused before it listens, and a signal
// ends it as it ends any run, server closed.
class BoatsimServe : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "serve_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(BoatsimServe, BadOptionsExitWithTwo) {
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
    int port = 0;
    for (int k = 0; k < 400 && port == 0; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string err = child.err();
        const size_t at = err.find("live view on http://127.0.0.1:");
        if (at != std::string::npos)
            port = std::atoi(err.c_str() + at + 30);
    }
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
    EXPECT_EQ(status, 128 + c.signal) << child.err();
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(status_of(static_cast<uint16_t>(port), "/", ""), "no connection");
}

INSTANTIATE_TEST_SUITE_P(Stops, BoatsimServeSignal,
                         testing::Values(ServeStop{"int_host", SIGINT, false},
                                         ServeStop{"term_host", SIGTERM, false},
                                         ServeStop{"int_image", SIGINT, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
