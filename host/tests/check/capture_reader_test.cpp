// The capture readers: what a VCD and a sigrok session file hand on, and the error, with its
// place, for each way such a file can be wrong.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "check/capture.h"

namespace {

// Writes down what a reader hands on, without merging or filtering, so that a repeated or needless
// call shows up in the comparison. In a levels word, bit k is the channel at position k of the
// header's list.
struct Recorder : check::CaptureSink {
    check::CaptureHeader h;
    std::vector<std::pair<uint64_t, uint64_t>> changes;
    // The count given at the end: samples for a session file, the last time stamp in timescale
    // steps for a VCD.
    uint64_t samples = 0;
    void header(const check::CaptureHeader &header) override { h = header; }
    void levels(uint64_t sample, uint64_t levels) override { changes.emplace_back(sample, levels); }
    void end(uint64_t n) override { samples = n; }
};

std::string temp_path(const std::string &name) {
    return testing::TempDir() + "capture_" + std::to_string(getpid()) + "_" + name;
}

// Binary, so that a zip's bytes arrive unaltered. The stream closes as its statement ends, before
// the path is handed out; the file stays until the caller unlinks it.
std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// What reading `path` throws, or "" if it reads.
std::string read_error(const std::string &path, Recorder &r) {
    // Catches the reader's own error type alone; anything else that is thrown passes through and
    // fails the test. After an error the recorder may hold what came before it.
    try {
        check::read_capture(path, r);
    } catch (const check::CaptureError &e) {
        return e.what();
    }
    return "";
}

const char kVcdHead[] =
    "$version analyser $end\n"        // 1
    "$timescale 10 ns $end\n"         // 2
    "$scope module top $end\n"        // 3
    "$var wire 1 ! PA9 $end\n"        // 4
    "$var wire 1 \" PA10 $end\n"      // 5
    "$var wire 8 # bus [7:0] $end\n"  // 6
    "$var wire 1 $ PA9_again $end\n"  // 7
    "$upscope $end\n"                 // 8
    "$enddefinitions $end\n";         // 9

TEST(VcdReader, HandsOnTheLevelsOfEachTimeOnce) {
    Recorder r;
    const std::string path =
        write_file("good.vcd", std::string(kVcdHead) +
                                   "#0\n$dumpvars\n1!\n0\"\nb00000000 #\nx$\n$end\n"
                                   "#5\n0!\n1!\n"       // back where it was: no change at 5
                                   "#7\nb1010 #\n"      // the wide variable is no channel
                                   "#9\n1\"\n1$\nz!\n"  // z keeps the level
                                   "#12\n0!\n#20\n");
    ASSERT_EQ(read_error(path, r), "");
    EXPECT_EQ(r.h.channels, (std::vector<std::string>{"PA9", "PA10", "PA9_again"}));
    // One step of 10 ns makes 100,000,000 steps a second.
    EXPECT_EQ(r.h.rate_hz, 100'000'000u);
    // At 0 the dump sets PA9, clears PA10, and its x counts as low: 001. At 9 the other two rise
    // while z leaves PA9 high: 111. At 12 PA9 falls: 110. Times 5 and 7 hand on nothing.
    const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 0b001}, {9, 0b111}, {12, 0b110}};
    EXPECT_EQ(r.changes, expected);
    // The last stamp, 20, and not the last change at 12.
    EXPECT_EQ(r.samples, 20u);
}

// Used by both readers' tests. The text is a std::string because a zip holds zero bytes, which
// would end a C string early.
struct BadFile {
    const char *name;
    std::string text;
    const char *error;  // a part of the message, with the place
};

TEST(VcdReader, NamesWhatIsWrongAndWhere) {
    const std::string head = kVcdHead;
    const BadFile cases[] = {
        {"cut_in_header", head.substr(0, 60), ":3: the file ends inside $scope"},
        {"no_definitions_end", head.substr(0, head.size() - 22),
         "the file ends before $enddefinitions"},
        {"time_backwards", head + "#10\n1!\n#4\n", ":12: time 4 before the one earlier, 10"},
        {"unknown_wire", head + "#0\n1%\n", ":11: a change of '%', which no $var declares"},
        {"overlapping_names",
         "$timescale 1ns $end\n$var wire 1 ! PA0 $end\n$var wire 1 \" PA0 $end\n",
         ":3: channel 'PA0' declared again (first on line 2): overlapping channel names"},
        {"timescale_unit", "$timescale 1 hours $end\n", ":1: $timescale '1 hours'"},
        {"no_timescale", "$var wire 1 ! PA0 $end\n$enddefinitions $end\n",
         ":2: no $timescale before $enddefinitions"},
        {"garbage", head + "#0\nhello\n", ":11: 'hello': neither a time nor a change"},
        {"change_before_time", head + "1!\n", ":10: a change before any time"},
        {"empty", "", "the file ends before $enddefinitions"},
        {"endless_line", "$timescale 1ns $end " + std::string(2 << 20, 'x'),
         ":1: a line longer than 1048576 bytes"},
        {"time_too_long", head + "#12345678901234567890\n",
         ":10: '#12345678901234567890': not a time"},
    };
    for (const BadFile &c : cases) {
        Recorder r;
        const std::string path = write_file(std::string(c.name) + ".vcd", c.text);
        const std::string error = read_error(path, r);
        // The path is looked for apart from the error, since some of the expected parts carry no
        // line number.
        EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        unlink(path.c_str());
    }
}

// ---- Session files ----

struct Entry {
    std::string name, bytes;
};

// A zip of the entries, stored (not deflated) so that a test can damage a chunk's bytes.
std::string zip_of(const std::vector<Entry> &entries) {
    const std::string path = temp_path("made.zip");
    unlink(path.c_str());
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const Entry &e : entries) {
        // The final 0 tells libzip not to free the buffer. It does not copy it either, so the
        // entries must stay alive until zip_close has read them.
        zip_source_t *src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
        const zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE);
        EXPECT_GE(index, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // The archive is written on closing, so the file can be read back only after this.
    EXPECT_EQ(zip_close(z), 0);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    unlink(path.c_str());
    return s.str();
}

std::string metadata(const std::string &rate, const std::string &probes, int unitsize = 2) {
    return "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=3\n"
           "samplerate=" +
           rate + "\ntotal analog=0\n" + probes + "unitsize=" + std::to_string(unitsize) + "\n";
}
const char kProbes[] = "probe1=PA0\nprobe2=PA1\nprobe3=PA8\n";

// Samples of two bytes each, little-endian.
std::string samples(const std::vector<uint16_t> &values) {
    std::string out;
    for (const uint16_t v : values) {
        // Low byte first: 0xFF01 becomes 01 FF.
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    }
    return out;
}

TEST(SessionReader, ReadsChunksInOrderAcrossASampleSplitBetweenThem) {
    // Bits above the three channels are masked off; chunk 1 ends halfway through a sample.
    const std::string all = samples({0b001, 0b001, 0xFF01, 0b011, 0b110, 0b110});
    const std::string path =
        write_file("good.sr", zip_of({{"version", "2"},
                                      {"metadata", metadata("12.048192 MHz", kProbes)},
                                      {"logic-1-2", all.substr(5)},
                                      {"logic-1-1", all.substr(0, 5)}}));
    Recorder r;
    ASSERT_EQ(read_error(path, r), "");
    EXPECT_EQ(r.h.channels, (std::vector<std::string>{"PA0", "PA1", "PA8"}));
    EXPECT_EQ(r.h.rate_hz, 12'048'192u);
    const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 0b001}, {3, 0b011}, {4, 0b110}};
    EXPECT_EQ(r.changes, expected);
    EXPECT_EQ(r.samples, 6u);
    unlink(path.c_str());
}

TEST(SessionReader, NamesWhatIsWrongAndWhere) {
    const std::string good_meta = metadata("4 MHz", kProbes);
    const std::string chunk = samples({1, 2, 3, 4});
    const std::string whole =
        zip_of({{"version", "2"}, {"metadata", good_meta}, {"logic-1-1", chunk}});
    // The stored chunk's bytes, damaged: its checksum no longer holds.
    std::string damaged = whole;
    // The chunk can be found by its plain bytes because the entry is stored. Flipping one bit of
    // its second sample turns 2 into 0x42, while the CRC-32 in the zip stays as it was.
    const size_t at = damaged.find(chunk);
    damaged[at + 2] = static_cast<char>(damaged[at + 2] ^ 0x40);
    // Several cases have no chunk at all yet expect another error, so the version and the metadata
    // must be checked before samples are missed. The cut sample has 7 bytes: three whole samples
    // and one byte over.
    const BadFile cases[] = {
        {"truncated", whole.substr(0, whole.size() / 2), "not a readable session file"},
        {"damaged", damaged, "chunk 'logic-1-1' at byte"},
        {"no_metadata", zip_of({{"version", "2"}, {"logic-1-1", chunk}}),
         "no 'metadata' in the session file"},
        {"old_version", zip_of({{"version", "1"}, {"metadata", good_meta}}),
         "session file version '1'"},
        {"bad_rate",
         zip_of({{"version", "2"}, {"metadata", metadata("fast", kProbes)}, {"logic-1-1", chunk}}),
         "samplerate 'fast' is not a rate"},
        {"overlapping_names",
         zip_of({{"version", "2"},
                 {"metadata", metadata("1 MHz", "probe1=PA0\nprobe2=PA1\nprobe3=PA0\n")}}),
         "metadata line 11: channel 'PA0' named again (first on line 9): overlapping channel "
         "names"},
        {"unit_too_small", zip_of({{"version", "2"}, {"metadata", metadata("1 MHz", kProbes, 0)}}),
         "unitsize '0' does not hold 3 channels"},
        {"chunk_missing", zip_of({{"version", "2"}, {"metadata", good_meta}, {"logic-1-2", chunk}}),
         "chunk 'logic-1-1' missing among 1 chunks"},
        {"cut_sample",
         zip_of({{"version", "2"}, {"metadata", good_meta}, {"logic-1-1", chunk.substr(1)}}),
         "the samples end within a sample of 2 bytes"},
        {"no_samples", zip_of({{"version", "2"}, {"metadata", good_meta}}),
         "no samples: no 'logic-1' chunk"},
    };
    for (const BadFile &c : cases) {
        Recorder r;
        const std::string path = write_file(std::string(c.name) + ".sr", c.text);
        const std::string error = read_error(path, r);
        // Stricter than in the VCD test: the message has to begin with the path and a colon.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        unlink(path.c_str());
    }
}

}  // namespace
