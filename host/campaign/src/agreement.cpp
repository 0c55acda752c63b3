#include "campaign/agreement.h"

#include <algorithm>
#include <vector>

namespace campaign {

namespace {
// The complete lines, each with its "\n"; a partial line at the end is left out.
std::vector<std::string> lines(const std::string &link) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t end; (end = link.find('\n', from)) != std::string::npos; from = end + 1)
        out.push_back(link.substr(from, end + 1 - from));
    return out;
}

// The volts of a battery line, or -1 for any other line.
int battery_volts(const std::string &line) {
    static const std::string head = "Tension de la pile : ", tail = "V\r\n";
    if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
    if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(digits);
}

// Whether battery line k of one build reads what the other's battery could have read within a
// pass of it: from a volt below the lowest of the other's lines k - 1 to k + 1 to a volt
// above the highest. The builds sample the battery up to a pass apart, and a brief dip across
// a whole volt is seen by one and missed by the other.
bool within_a_pass(const std::vector<std::string> &a, const std::vector<std::string> &b, size_t k) {
    const int volts = battery_volts(a[k]);
    if (volts < 0 || battery_volts(b[k]) < 0)
        return false;
    int lo = battery_volts(b[k]), hi = lo;
    for (const size_t j : {k - 1, k + 1}) {
        if (j < b.size() && battery_volts(b[j]) >= 0) {
            lo = std::min(lo, battery_volts(b[j]));
            hi = std::max(hi, battery_volts(b[j]));
        }
    }
    return volts >= lo - 1 && volts <= hi + 1;
}

std::string quoted(const std::vector<std::string> &lines, size_t k) {
    if (k >= lines.size())
        return "line " + std::to_string(k + 1) + ": none (" + std::to_string(lines.size()) +
               " lines)";
    std::string text;
    for (const char c : lines[k]) {
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            text += "\\x" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) +
                    "0123456789ABCDEF"[c & 15];
        else
            text += c;
    }
    return "line " + std::to_string(k + 1) + ": \"" + text + "\"";
}
}  // namespace

std::optional<Disagreement> disagreement(const std::string &image, const std::string &host) {
    const std::vector<std::string> a = lines(image), b = lines(host);
    const size_t common = std::min(a.size(), b.size());
    for (size_t k = 0; k < common; ++k) {
        if (a[k] == b[k])
            continue;
        if (!within_a_pass(a, b, k) || !within_a_pass(b, a, k))
            return Disagreement{quoted(a, k), quoted(b, k)};
    }
    if (a.size() > common + 1 || b.size() > common + 1)
        return Disagreement{quoted(a, common + 1), quoted(b, common + 1)};
    return std::nullopt;
}

}  // namespace campaign
