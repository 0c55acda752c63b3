/*
 * Replays a sigrok session file, a zip archive, into a CaptureSink: the header once, then levels
 * for the first sample and each change, then the sample count. run() keeps a fixed order, because
 * metadata() sets the unit size, mask and chunk name that the sample steps use. The chunks are
 * read as one continuous byte stream, so the sample number, last value and any cut sample stay in
 * the reader from one chunk to the next. Problems found are thrown as CaptureError, possibly after
 * the sink has already received data.
 */
#include <zip.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "check/capture.h"

namespace check {

namespace {

// entry_text allocates the size the archive states before reading a byte, so this bounds that
// allocation.
constexpr zip_uint64_t kMostMetadata = 1 << 20;
constexpr size_t kChunkBuffer = 1 << 20;

struct ZipCloser {
    // zip_discard drops the archive without writing anything back.
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};

class SrReader {
  public:
    SrReader(const std::string &path, CaptureSink &sink) : path_(path), sink_(sink) {}
    void run();

  private:
    [[noreturn]] void error(const std::string &what) const {
        throw CaptureError(path_ + ": " + what);
    }
    std::string entry_text(const char *name, bool required);
    void metadata(const std::string &text);
    void chunk(zip_int64_t index, const std::string &name);
    void samples(const unsigned char *at, size_t count);

    // Borrowed, like the sink: both must outlive the reader.
    const std::string &path_;
    CaptureSink &sink_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
    CaptureHeader header_;
    std::string capturefile_;
    unsigned unitsize_ = 0;
    uint64_t mask_ = 0;
    // The index of the next sample over all chunks, and the masked value of the one before it.
    uint64_t sample_ = 0, last_ = 0;
    std::vector<unsigned char> carry_;  // a sample cut by a chunk's end
};

// Returns an absent optional entry as empty text; an absent required one throws.
std::string SrReader::entry_text(const char *name, bool required) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_.get(), name, 0, &st) != 0) {
        if (required)
            error(std::string("no '") + name + "' in the session file");
        return {};
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMostMetadata)
        error(std::string("'") + name + "' larger than a session file's metadata can be");
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen(zip_.get(), name, 0));
    if (!f)
        error(std::string("'") + name + "': " + zip_strerror(zip_.get()));
    std::string text(static_cast<size_t>(st.size), '\0');
    zip_int64_t got = 0;
    // zip_fread may return less than asked, so read until the stated size is filled. A zero before
    // that means the data ran out, and without the check the loop would never end.
    while (got < static_cast<zip_int64_t>(text.size())) {
        const zip_int64_t n = zip_fread(f.get(), text.data() + got, text.size() - got);
        if (n < 0)
            error(std::string("'") + name + "': " + zip_file_strerror(f.get()) + " (corrupt?)");
        if (n == 0)
            error(std::string("'") + name + "' ends early (truncated?)");
        got += n;
    }
    return text;
}

// The sample rate as sigrok writes it: "4 MHz", "12.048192 MHz", "500 kHz", "100 Hz".
uint64_t parse_rate(const std::string &text, bool &ok) {
    // Sets ok only on success. "12.048192 MHz" gives 12.048192 * 1e6 = 12048192; a number without
    // a unit counts as Hz, and the unit's case matters.
    std::istringstream in(text);
    double number = 0;
    std::string unit;
    ok = false;
    if (!(in >> number) || !std::isfinite(number) || number <= 0)
        return 0;
    in >> unit;
    double scale = 0;
    if (unit == "Hz" || unit.empty())
        scale = 1;
    else if (unit == "kHz")
        scale = 1e3;
    else if (unit == "MHz")
        scale = 1e6;
    else if (unit == "GHz")
        scale = 1e9;
    else
        return 0;
    // Rounded because the product can fall just below a whole number, which the cast would cut to
    // one less. The upper limit also keeps the cast within uint64_t.
    const double hz = std::round(number * scale);
    if (hz < 1 || hz > 1e15)
        return 0;
    ok = true;
    return static_cast<uint64_t>(hz);
}

void SrReader::metadata(const std::string &text) {
    std::istringstream in(text);
    std::string line, section;
    std::map<std::string, std::string> device;
    int line_no = 0;
    std::map<int, std::string> probes;
    std::map<std::string, int> probe_line;
    while (std::getline(in, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        // Checked before the section filter, so a malformed line in any section is refused.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            error("metadata line " + std::to_string(line_no) + ": '" + line.substr(0, 60) +
                  "' is not KEY=VALUE");
        if (section != "[device 1]")
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // One to three digits must follow "probe", so stoi cannot overflow: "probe12" is channel
        // 12, while "probes" is kept as an ordinary device key.
        if (key.rfind("probe", 0) == 0 && key.size() > 5 && key.size() < 9 &&
            key.find_first_not_of("0123456789", 5) == std::string::npos) {
            const int n = std::stoi(key.substr(5));
            const auto earlier = probe_line.find(value);
            if (earlier != probe_line.end())
                error("metadata line " + std::to_string(line_no) + ": channel '" + value +
                      "' named again (first on line " + std::to_string(earlier->second) +
                      "): overlapping channel names");
            probe_line[value] = line_no;
            probes[n] = value;
        } else {
            device[key] = value;
        }
    }
    if (device.count("samplerate") == 0)
        error("metadata: no samplerate in [device 1]");
    bool ok = false;
    header_.rate_hz = parse_rate(device["samplerate"], ok);
    if (!ok)
        error("metadata: samplerate '" + device["samplerate"] + "' is not a rate");
    const std::string total = device.count("total probes") ? device["total probes"] : "";
    // atoi gives 0 for text that is not a number, which the range check then refuses.
    const int count = total.empty() ? 0 : std::atoi(total.c_str());
    if (count < 1 || count > static_cast<int>(kMostChannels))
        error("metadata: total probes '" + total + "' is not 1 to " +
              std::to_string(kMostChannels));
    const int unitsize = device.count("unitsize") ? std::atoi(device["unitsize"].c_str()) : 0;
    // A sample must fit the 64-bit level word and have a bit per channel: 9 channels need at least
    // 2 bytes.
    if (unitsize < 1 || unitsize > 8 || unitsize * 8 < count)
        error("metadata: unitsize '" + device["unitsize"] + "' does not hold " +
              std::to_string(count) + " channels");
    unitsize_ = static_cast<unsigned>(unitsize);
    // Probes are numbered from 1 but bits from 0, so probe1 becomes channels[0] and bit 0. The
    // list gets exactly count names, which keeps positions and bits in step.
    for (int k = 1; k <= count; ++k) {
        const auto it = probes.find(k);
        // A channel left out of the recording has no name: nothing can be mapped to it.
        header_.channels.push_back(it != probes.end() ? it->second : "");
    }
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. Three channels give
    // binary 111, which clears the unused high bits.
    mask_ = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    capturefile_ = device.count("capturefile") ? device["capturefile"] : "logic-1";
}

// Needs count * unitsize_ readable bytes at the pointer. Values 0, 0, 1, 1 from the start yield
// two calls: sample 0 with 0 and sample 2 with 1.
void SrReader::samples(const unsigned char *at, size_t count) {
    const unsigned u = unitsize_;
    uint64_t last = last_;
    uint64_t sample = sample_;
    for (size_t k = 0; k < count; ++k, at += u) {
        uint64_t v = 0;
        if (u == 2) {
            v = static_cast<uint64_t>(at[0]) | static_cast<uint64_t>(at[1]) << 8;
        } else if (u == 1) {
            v = at[0];
        } else {
            // The lowest byte comes first: bytes 01 02 00 make 0x201.
            for (unsigned b = 0; b < u; ++b)
                v |= static_cast<uint64_t>(at[b]) << (8 * b);
        }
        v &= mask_;
        // The first sample is reported even if it equals the initial last_ of 0, so the sink gets
        // a starting level.
        if (v != last || sample + k == 0)
            sink_.levels(sample + k, v);
        last = v;
    }
    last_ = last;
    sample_ = sample + count;
}

void SrReader::chunk(zip_int64_t index, const std::string &name) {
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(zip_.get(), index, 0));
    if (!f)
        error("chunk '" + name + "': " + zip_strerror(zip_.get()) + " (corrupt?)");
    // The spare 8 bytes hold the carried part, at most unitsize_ - 1 = 7 bytes, in front of a full
    // read.
    std::vector<unsigned char> buffer(kChunkBuffer + 8);
    uint64_t offset = 0;
    for (;;) {
        size_t have = carry_.size();
        if (have > 0)
            std::memcpy(buffer.data(), carry_.data(), have);
        const zip_int64_t n = zip_fread(f.get(), buffer.data() + have, kChunkBuffer);
        if (n < 0)
            error("chunk '" + name + "' at byte " + std::to_string(offset) + ": " +
                  zip_file_strerror(f.get()) + " (corrupt or truncated)");
        // Leftover bytes stay in carry_ for the next chunk to complete.
        if (n == 0)
            return;
        offset += static_cast<uint64_t>(n);
        have += static_cast<size_t>(n);
        // With 2-byte samples, 1 carried byte and 4 new ones make 5: two samples go out and one
        // byte is carried on.
        const size_t whole = have / unitsize_;
        samples(buffer.data(), whole);
        carry_.assign(buffer.begin() + static_cast<long>(whole * unitsize_),
                      buffer.begin() + static_cast<long>(have));
    }
}

void SrReader::run() {
    int err = 0;
    zip_.reset(zip_open(path_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!zip_) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        // Copied into a string before zip_error_fini releases the error's own text.
        const std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        error("not a readable session file: " + why + " (truncated or corrupt?)");
    }
    const std::string version = entry_text("version", true);
    // atoi stops at the first character that is not a digit, so "2" with a newline after it
    // passes.
    if (version.find_first_not_of(" \r\n") == std::string::npos || std::atoi(version.c_str()) != 2)
        error("session file version '" + version.substr(0, 20) + "': only version 2 is read");
    metadata(entry_text("metadata", true));
    sink_.header(header_);
    // The samples: logic-1-1, logic-1-2, ... in order, or one logic-1.
    std::vector<std::pair<zip_int64_t, std::string>> chunks;
    const zip_int64_t whole = zip_name_locate(zip_.get(), capturefile_.c_str(), 0);
    std::set<std::string> seen;
    const zip_int64_t entries = zip_get_num_entries(zip_.get(), 0);
    // The number of distinct prefixed names is taken as the number of chunks to expect.
    for (zip_int64_t k = 0; k < entries; ++k) {
        const char *n = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(k), 0);
        if (n != nullptr && std::string(n).rfind(capturefile_ + "-", 0) == 0)
            seen.insert(n);
    }
    if (whole >= 0)
        chunks.emplace_back(whole, capturefile_);
    // Asking by number puts chunk 10 after chunk 9, whatever the archive's order. It also exposes
    // gaps: with only 1 and 3 present, two names are seen and the lookup of 2 fails.
    for (size_t k = 1; k <= seen.size(); ++k) {
        const std::string name = capturefile_ + "-" + std::to_string(k);
        const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
        if (index < 0)
            error("chunk '" + name + "' missing among " + std::to_string(seen.size()) +
                  " chunks (corrupt?)");
        chunks.emplace_back(index, name);
    }
    if (chunks.empty())
        error("no samples: no '" + capturefile_ + "' chunk");
    for (const auto &[index, name] : chunks)
        chunk(index, name);
    // Only after the last chunk is a partial sample an error, since one may straddle two chunks.
    if (!carry_.empty())
        error("the samples end within a sample of " + std::to_string(unitsize_) +
              " bytes (truncated?)");
    if (sample_ == 0)
        error("no samples in the chunks");
    // sample_ is now the total, one past the last sample's index.
    sink_.end(sample_);
}

}  // namespace

// The temporary reader closes the archive on return and also when run() throws.
void read_sr(const std::string &path, CaptureSink &sink) {
    SrReader(path, sink).run();
}

}  // namespace check
