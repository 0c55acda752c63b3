// The served boat under a long load, as browsers and a hostile client give it: two that watch
// (they read every frame), one that floods controls and pings while it reads, and one that never
// reads. Its memory must stay flat: what it holds at the end against what it held once the load
// had set in. ORVANEL_SOAK_SECONDS sets how long (20 s unless said; an hour:
// ORVANEL_SOAK_SECONDS=3600 ctest --preset host -R LiveSoak --timeout 4000). The figures are the
// test's properties, and on its output.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boatsim_process.h"
#include "live_client.h"

namespace {

using boatsim_process::Child;
using live_client::RawSocket;
using live_client::ws_frame;

double soak_seconds() {
    const char *given = std::getenv("ORVANEL_SOAK_SECONDS");
    const double s = given ? std::atof(given) : 20.0;
    return s >= 4 ? s : 20.0;
}

// A client that reads everything sent to it, on a thread of its own, until told to stop.
class Watcher {
  public:
    explicit Watcher(uint16_t port) : socket_(port) {
        ok_ = socket_.upgrade().substr(0, 12) == "HTTP/1.1 101";
        thread_ = std::thread([this] {
            char buffer[1 << 16];
            while (!stop_) {
                const ssize_t n = socket_.read_some(buffer, sizeof buffer);
                if (n == 0)
                    break;
                if (n > 0)
                    bytes_ += static_cast<size_t>(n);
            }
        });
    }
    ~Watcher() {
        stop_ = true;
        thread_.join();  // within the socket's time out
    }
    bool ok() const { return ok_; }
    size_t bytes() const { return bytes_; }
    RawSocket &socket() { return socket_; }

  private:
    RawSocket socket_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> bytes_{0};
    std::thread thread_;
};

TEST(LiveSoak, TwoBrowsersAFloodOfControlsAndPingsKeepTheMemoryFlat) {
    const double seconds = soak_seconds();
    std::string dir = testing::TempDir() + "soak_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    live_client::measured_children_keep_little();
    Child child({"--serve", "127.0.0.1:0", "--speed", "max"}, dir + "/out", dir + "/err");
    ASSERT_TRUE(child.started());
    const int port = live_client::served_port(child);
    ASSERT_GT(port, 0) << child.err();
    const auto at = static_cast<uint16_t>(port);
    Watcher first(at), second(at), flooder(at);
    ASSERT_TRUE(first.ok() && second.ok() && flooder.ok());
    RawSocket idle(at);  // never reads
    ASSERT_EQ(idle.upgrade().substr(0, 12), "HTTP/1.1 101");

    // One batch: each slider, the buttons (a pause and a resume among them), a ping.
    std::string batch;
    for (int k = 0; k < 20; ++k) {
        batch += ws_frame(R"({"type":"steer","value":)" + std::to_string(k * 5 - 50) + "}");
        batch += ws_frame(R"({"type":"wind","value":)" + std::to_string(k * 9) + "}");
        batch += ws_frame(R"({"type":"heel","value":)" + std::to_string(k % 7) + "}");
        batch += ws_frame(R"({"type":"battery","value":12})");
        batch += ws_frame("{nope");
        batch += std::string{static_cast<char>(0x89), static_cast<char>(0x80), 1, 2, 3, 4};
    }
    const std::string pause = ws_frame(R"({"type":"pause"})") + ws_frame(R"({"type":"step"})");
    const std::string resume = ws_frame(R"({"type":"resume"})");

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<size_t> resident;  // once a second
    std::vector<size_t> watched;   // what the slower watcher had been sent, at the same times
    size_t batches = 0;
    auto next_sample = start;
    while (Clock::now() < end) {
        ASSERT_TRUE(flooder.socket().send_all(batch)) << "after " << batches << " batches";
        ++batches;
        if (batches % 200 == 0) {
            ASSERT_TRUE(flooder.socket().send_all(batches % 400 == 0 ? resume : pause));
        }
        if (Clock::now() >= next_sample) {
            resident.push_back(live_client::resident_memory(child.pid()));
            watched.push_back(std::min(first.bytes(), second.bytes()));
            next_sample += std::chrono::seconds(1);
        }
    }
    ASSERT_TRUE(flooder.socket().send_all(resume));
    const size_t peak = live_client::peak_memory(child.pid());
    // Flat: the last quarter's highest against the highest of the second quarter, once the load
    // (buffers, queues, the console kept) has set in.
    ASSERT_GE(resident.size(), 4u);
    const size_t q = resident.size() / 4;
    const size_t settled = *std::max_element(resident.begin() + q, resident.begin() + 2 * q);
    const size_t last = *std::max_element(resident.end() - q, resident.end());
    const auto mb = [](size_t b) { return std::to_string(b >> 20) + " MB"; };
    const std::string figures = "soak " + std::to_string(seconds) + " s, " +
                                std::to_string(batches * 120) + " messages: resident " +
                                mb(resident.front()) + " at 1 s, " + mb(settled) + " settled, " +
                                mb(last) + " at the end, peak " + mb(peak);
    std::printf("%s\n", figures.c_str());
    RecordProperty("figures", figures);
    EXPECT_LT(last, settled + (size_t{8} << 20)) << figures;
    EXPECT_LT(peak, size_t{128} << 20) << figures;
    // Both watchers were sent frames all along, the last quarter too, however fast this build
    // runs; the log says a line a second at most.
    EXPECT_GT(std::min(first.bytes(), second.bytes()), watched[watched.size() - q]) << figures;
    EXPECT_GT(watched[q], 0u) << figures;
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(10), 130);
    EXPECT_LT(child.err().size(), 600 + 400 * seconds) << child.err().substr(0, 2000);
    std::filesystem::remove_all(dir);
}

}  // namespace
