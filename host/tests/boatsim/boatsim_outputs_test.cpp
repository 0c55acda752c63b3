// boatsim's writers and its pseudo-terminal, without a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "board/serial_peer.h"
#include "observers.h"
#include "output_file.h"
#include "plot.h"
#include "pty_link.h"
#include "serial_log.h"
#include "vcd_writer.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string scratch(const char *name) {
    return testing::TempDir() + "boatsim_outputs_" + std::to_string(getpid()) + "_" + name;
}

TEST(OutputFile, AppearsWholeOnCommitAndNotAtAllOtherwise) {
    const std::string kept = scratch("kept.txt"), dropped = scratch("dropped.txt");
    std::string kept_temporary, dropped_temporary;
    {
        boatsim::OutputFile file(kept, "--trace");
        kept_temporary = file.temporary_path();
        file.stream() << "whole\n";
        EXPECT_FALSE(exists(kept)) << "the final name must not show a file being written";
        file.commit();
    }
    {
        boatsim::OutputFile file(dropped, "--trace");
        dropped_temporary = file.temporary_path();
        file.stream() << "half";
    }
    EXPECT_EQ(slurp(kept), "whole\n");
    EXPECT_FALSE(exists(kept_temporary));
    EXPECT_FALSE(exists(dropped));
    EXPECT_FALSE(exists(dropped_temporary));
    std::remove(kept.c_str());
}

TEST(OutputFile, UnwritablePlaceIsNamed) {
    try {
        boatsim::OutputFile file("/nonexistent-dir/trace.csv", "--trace");
        FAIL() << "opened a file in a missing directory";
    } catch (const boatsim::OutputError &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/trace.csv"), std::string::npos);
    }
}

TEST(VcdWriter, DeclaresWiresDumpsInitialLevelsAndStampsChangesInOrder) {
    std::ostringstream out;
    boatsim::VcdWriter vcd(out, "boat", {{"PA0", false}, {"PA9", true}});
    vcd.change(1, false, 104'166'667);  // ps: stamped at the whole nanosecond below
    vcd.change(0, true, 104'166'999);   // same nanosecond: no second stamp
    vcd.change(0, true, 200'000'000);   // no change: nothing written
    vcd.change(0, false, 300'000'000);
    vcd.finish(1'000'000'000);
    EXPECT_EQ(out.str(),
              "$version boatsim $end\n$timescale 1ns $end\n$scope module boat $end\n"
              "$var wire 1 ! PA0 $end\n$var wire 1 \" PA9 $end\n$upscope $end\n"
              "$enddefinitions $end\n#0\n$dumpvars\n0!\n1\"\n$end\n"
              "#104166\n0\"\n1!\n#300000\n0!\n#1000000\n");
}

// Megabytes of changes on more wires than one-character codes cover, times up to the last
// picosecond: the text that goes out in big writes is what a stream call per change wrote.
TEST(VcdWriter, BufferedTextIsThatOfOneWritePerChange) {
    constexpr size_t kWires = 200;
    std::vector<boatsim::VcdWriter::Wire> wires;
    std::vector<bool> levels;
    std::ostringstream expected;
    expected << "$version boatsim $end\n$timescale 1ns $end\n$scope module m $end\n";
    const auto code = [](size_t k) {
        std::string c(1, static_cast<char>('!' + k % 94));
        if (k >= 94)
            c += static_cast<char>('!' + k / 94);
        return c;
    };
    for (size_t k = 0; k < kWires; ++k) {
        wires.push_back({"w" + std::to_string(k), k % 3 == 0});
        levels.push_back(k % 3 == 0);
        expected << "$var wire 1 " << code(k) << " w" << k << " $end\n";
    }
    expected << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (size_t k = 0; k < kWires; ++k)
        expected << (levels[k] ? '1' : '0') << code(k) << '\n';
    expected << "$end\n";

    std::ostringstream out;
    uint64_t last_ns = 0;
    {
        boatsim::VcdWriter vcd(out, "m", wires);
        std::mt19937_64 random(7);
        vchip::Time t = 0;
        for (int n = 0; n < 400000; ++n) {
            t += random() % 3000;  // ps: often several changes within a nanosecond
            if (n == 200000)
                t = vchip::kNever - vchip::kS;  // the widest stamps
            const size_t k = random() % kWires;
            const bool level = (random() & 1) != 0;
            vcd.change(k, level, t);
            if (levels[k] == level)
                continue;
            levels[k] = level;
            if (t / vchip::kNs > last_ns) {
                last_ns = t / vchip::kNs;
                expected << '#' << last_ns << '\n';
            }
            expected << (level ? '1' : '0') << code(k) << '\n';
        }
        vcd.finish(t + 5'000);
        expected << '#' << (t + 5'000) / vchip::kNs << '\n';
        EXPECT_EQ(out.str().size(), expected.str().size()) << "all of it out on finish";
    }
    EXPECT_GT(out.str().size(), 1'000'000u);  // several buffers' worth
    EXPECT_EQ(out.str(), expected.str());
}

// Stamps on both sides of every power of ten, where the digits above the lowest six change or
// the lowest six are mostly zeros, read as their decimal value.
TEST(VcdWriter, StampsReadAsTheirDecimalAcrossEveryDigitCount) {
    std::vector<uint64_t> stamps;
    for (uint64_t p = 1; p <= 10'000'000'000'000'000'000u / 10; p *= 10) {
        for (const uint64_t ns : {p - 1, p, p + 1, p + 10, 2 * p + 99})
            stamps.push_back(ns);
    }
    std::sort(stamps.begin(), stamps.end());
    stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
    std::ostringstream out;
    std::string expected;
    {
        boatsim::VcdWriter vcd(out, "m", {{"a", false}});
        bool level = false;
        for (const uint64_t ns : stamps) {
            if (ns == 0 || ns > (vchip::kNever - 999) / vchip::kNs)
                continue;
            level = !level;
            vcd.change(0, level, ns * vchip::kNs + 999);
            expected += '#' + std::to_string(ns) + '\n' + (level ? '1' : '0') + "!\n";
        }
    }
    const std::string text = out.str();
    ASSERT_GT(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

// Dropped without finish (a run that ended by an error), it still hands over what it held.
TEST(VcdWriter, HandsOverWhatItHoldsWhenDropped) {
    std::ostringstream out;
    {
        boatsim::VcdWriter vcd(out, "m", {{"a", false}});
        vcd.change(0, true, 3'000);
    }
    EXPECT_NE(out.str().find("#3\n1!\n"), std::string::npos);
}

TEST(SerialLog, OneLinePerByteWithTimeDirectionAndValue) {
    struct Case {
        vchip::Time t;
        boatsim::Direction direction;
        uint8_t byte;
        bool framing_error;
        const char *line;
        board::LineFault fault = board::LineFault::None;
        uint32_t break_chars = 0;
    };
    const Case cases[] = {
        {123'456'789'000, boatsim::Direction::BoatToPeer, 'b', false,
         "0.123456789 boat->peer 0x62 'b'"},
        {2 * vchip::kS, boatsim::Direction::PeerToBoat, 0xCE, false, "2.000000000 peer->boat 0xCE"},
        {vchip::kS + 5, boatsim::Direction::BoatToPeer, '\r', false,
         "1.000000000 boat->peer 0x0D '\\r'"},
        {12 * vchip::kS, boatsim::Direction::BoatToPeer, 0x00, true,
         "12.000000000 boat->peer 0x00 framing-error"},
        // What the peer spoilt on purpose.
        {vchip::kS, boatsim::Direction::PeerToBoat, '2', true,
         "1.000000000 peer->boat 0x32 '2' framing-error", board::LineFault::Framing},
        {vchip::kS, boatsim::Direction::PeerToBoat, 0xCE, false,
         "1.000000000 peer->boat 0xCE noise", board::LineFault::Noise},
        {vchip::kS, boatsim::Direction::PeerToBoat, 0x00, true,
         "1.000000000 peer->boat 0x00 framing-error break 3", board::LineFault::None, 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(boatsim::serial_log_line(c.t, c.direction, c.byte, c.framing_error, c.fault,
                                           c.break_chars),
                  c.line);
    }
}

TEST(PtyLink, CarriesRawBytesBothWays) {
    boatsim::PtyLink link;
    const int user = open(link.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(user, 0) << link.path();
    // A carriage return must reach the user as it is, not turned into a line feed.
    for (uint8_t b : {'T', '\r', '\n'})
        link.send(b);
    // The terminal hands bytes over as they come through its buffer, not all in one read.
    std::string got;
    for (int k = 0; k < 10 && got.size() < 3; ++k) {
        pollfd p{user, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char chunk[3];
        const ssize_t n = read(user, chunk, sizeof chunk - got.size());
        ASSERT_GT(n, 0);
        got.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "T\r\n");
    const uint8_t typed[] = {0xCE, 0x32};
    ASSERT_EQ(write(user, typed, 2), 2);
    std::vector<uint8_t> received;
    for (int k = 0; k < 10 && received.size() < 2; ++k) {
        const std::vector<uint8_t> more = link.receive(100);
        received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_EQ(received, (std::vector<uint8_t>{0xCE, 0x32}));
    EXPECT_TRUE(link.receive(0).empty());
    close(user);
}

// A paste far faster than the 9600-baud line, from a writer that never waits: the bytes waiting
// for the line stay under the bound, the writer is held back by the terminal's buffer, and every
// byte goes out on the line once, in order.
TEST(PtyTyping, AFloodIsHeldBackAtTheTerminalAndGoesOutWholeInOrder) {
    vchip::Chip chip;
    board::SerialPeer peer(chip, {});
    boatsim::PtyLink link;
    boatsim::PtyTyping typing(peer, link);
    std::vector<uint8_t> sent;
    peer.on_send([&sent](const board::PeerByte &b) { sent.push_back(b.byte); });
    const int user = open(link.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(user, 0) << link.path();
    std::vector<uint8_t> flood(200 * 1024);  // more than the kernel holds for a terminal
    std::mt19937 draw(7);
    for (uint8_t &b : flood)
        b = static_cast<uint8_t>(draw());  // every byte value: ^C, ^D and NUL are data here
    size_t written = 0, most_waiting = 0;
    bool held_back = false;
    // The line's own pace, 10 bits a byte, and a fifth more.
    const vchip::Time last = vchip::cycles_to_time(flood.size() * 10 * 6 / 5, 9600);
    while (sent.size() < flood.size() && chip.now() < last) {
        const ssize_t n = write(user, flood.data() + written, flood.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else
            held_back = held_back || errno == EAGAIN;
        // With the line idle and bytes still in the terminal, wait for the kernel to hand them
        // over rather than let simulated time run ahead.
        const bool in_terminal = written > sent.size() + peer.waiting();
        typing.take(peer.waiting() == 0 && in_terminal ? 1000 : 0);
        most_waiting = std::max(most_waiting, peer.waiting());
        chip.advance(10 * vchip::kMs);
    }
    close(user);
    EXPECT_LE(most_waiting, boatsim::PtyTyping::kMostWaiting);
    EXPECT_TRUE(held_back) << "the writer never had to wait";
    ASSERT_EQ(sent.size(), flood.size());
    EXPECT_TRUE(sent == flood) << "a byte lost, doubled or out of order";
}

TEST(Plot, DrawsAnSvgFromATrace) {
    if (!boatsim::gnuplot_available())
        GTEST_SKIP() << "gnuplot is not installed";
    const std::string csv = scratch("trace.csv"), svg = scratch("plot.svg");
    {
        std::ofstream out(csv);
        out << "t_s,vane_deg,tim2_cnt,wind_deg,sail_deg,moy,servo_pulse_ms,servo_period_ms,"
               "heel_deg,accel_z,motor_dir,motor_duty_pct,motor_freq_hz,battery_v,tx_bytes\n"
            << "0.0,0,0,0,0,65535,0,0,0,0,1,0,0,12.6,0\n"
            << "1.0,90,360,90,45,7700,1.5,20.9,10,7500,0,50,25000,12.5,100\n";
    }
    boatsim::render_plot(csv, svg, "it's a test");
    const std::string picture = slurp(svg);
    EXPECT_NE(picture.find("<svg"), std::string::npos);
    EXPECT_NE(picture.find("Wind and sail"), std::string::npos);
    std::remove(csv.c_str());
    std::remove(svg.c_str());
}

}  // namespace
