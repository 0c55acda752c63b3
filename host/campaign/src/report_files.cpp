#include "report_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "campaign/campaign_error.h"
#include "child_process.h"
#include "exit_status.h"

namespace campaign {

namespace {
using boatsim::exit_status::kBadInput;
constexpr size_t kChunk = size_t{1} << 16;  // one read
using boatsim::exit_status::kFailed;

std::vector<std::string> components(const std::string &relative) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= relative.size()) {
        const size_t slash = std::min(relative.find('/', from), relative.size());
        parts.push_back(relative.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

// What a file that is not a regular one is instead, for a message.
std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode))
        return "is a symbolic link";
    if (S_ISDIR(mode))
        return "is a directory";
    return "is not a regular file";
}

// What stands at `name` below `dirfd` instead of what was wanted, for a message.
std::string what_is(int dirfd, const std::string &name, int error) {
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return kind_of(st.st_mode);
    return std::string("cannot be read (") + std::strerror(error) + ")";
}

std::string joined(const std::string &dir, const std::string &relative) {
    return dir.empty() || dir.back() == '/' ? dir + relative : dir + "/" + relative;
}

// The directory `name` below `dirfd`, not through a link; -1 with errno if not.
int open_dir_below(int dirfd, const std::string &name) {
    return openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The regular file `name` below `dirfd`, opened with `flags`, never through a link and never
// waiting on a FIFO; an error names what is there instead.
Fd open_regular(int dirfd, const std::string &name, int flags, const std::string &where,
                int status) {
    Fd fd(openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throw CampaignError(where + ": " + what_is(dirfd, name, errno), status);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        throw CampaignError(where + ": " + what_is(dirfd, name, errno), status);
    if (!S_ISREG(st.st_mode))
        throw CampaignError(where + ": " + kind_of(st.st_mode), status);
    // Reads and writes of a regular file never wait anyway; the flag was for the open alone.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}
}  // namespace

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

int Fd::release() {
    return std::exchange(fd_, -1);
}

Fd open_to_read(const std::string &dir, const std::string &relative) {
    const std::string where = "--merge " + joined(dir, relative);
    Fd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0)
        throw CampaignError("--merge " + dir + ": cannot be read (" + std::strerror(errno) + ")",
                            kBadInput);
    const std::vector<std::string> parts = components(relative);
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        Fd next(open_dir_below(at.get(), parts[k]));
        if (next.get() < 0) {
            const int error = errno;
            const std::string what = what_is(at.get(), parts[k], error);
            throw CampaignError(
                where + ": " + (error == ENOENT ? what : "its directory " + parts[k] + " " + what),
                kBadInput);
        }
        at = std::move(next);
    }
    return open_regular(at.get(), parts.back(), O_RDONLY, where, kBadInput);
}

LineReader::LineReader(Fd fd, std::string path, size_t limit)
    : fd_(std::move(fd)), path_(std::move(path)), limit_(limit) {
    // Room for the longest line and one read, once: the buffer never grows by copying itself,
    // and what it takes of memory is what the lines fill of it.
    buffer_.reserve(limit_ + kChunk);
}

bool LineReader::next(std::string &line) {
    for (;;) {
        const size_t newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos || (end_ && start_ < buffer_.size())) {
            const size_t end = newline == std::string::npos ? buffer_.size() : newline;
            ++number_;
            if (end - start_ > limit_)
                break;
            line.assign(buffer_, start_, end - start_);
            start_ = scanned_ = std::min(end + 1, buffer_.size());
            return true;
        }
        if (end_)
            return false;
        if (buffer_.size() - start_ > limit_) {
            ++number_;
            break;
        }
        buffer_.erase(0, start_);
        scanned_ = buffer_.size();  // no newline in what is left
        start_ = 0;
        const size_t had = buffer_.size();
        buffer_.resize(had + kChunk);
        const ssize_t n = ::read(fd_.get(), &buffer_[had], buffer_.size() - had);
        buffer_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw CampaignError(path_ + ": cannot be read (" + std::strerror(errno) + ")",
                                kBadInput);
        end_ = n == 0;
    }
    throw CampaignError(path_ + ":" + std::to_string(number_) + ": a line longer than " +
                            std::to_string(limit_) + " bytes, the most a report's line may hold",
                        kBadInput);
}

OutDir::OutDir(const std::string &dir) : dir_(dir) {
    auto fail = [&](const std::string &why, int status) {
        throw CampaignError("--out " + dir + ": " + why, status);
    };
    // The directory itself is the user's to name, through links or not; below it, none.
    std::string made;
    for (const std::string &part : components(dir)) {
        made += part;
        if (!made.empty() && mkdir(made.c_str(), 0755) != 0 && errno != EEXIST)
            fail(std::string("cannot be made (") + std::strerror(errno) + ")", kBadInput);
        made += "/";
    }
    fd_ = Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0)
        fail(std::string("cannot be made (") + std::strerror(errno) + ")", kBadInput);
    struct stat st {};
    if (fstatat(fd_.get(), "report.jsonl", &st, AT_SYMLINK_NOFOLLOW) == 0)
        fail(std::string("already holds a campaign's report.jsonl") +
                 (S_ISLNK(st.st_mode) ? " (a symbolic link)" : "") + "; name a new directory",
             kBadInput);
    if (mkdirat(fd_.get(), "failures", 0755) != 0 && errno != EEXIST)
        fail(std::string("cannot be written (") + std::strerror(errno) + ")", kBadInput);
    failures_ = Fd(open_dir_below(fd_.get(), "failures"));
    if (failures_.get() < 0)
        fail("failures " + what_is(fd_.get(), "failures", errno), kBadInput);
}

Fd OutDir::create_report() const {
    // O_EXCL: never through a link, dangling or not, and never over a report made meanwhile.
    Fd fd(openat(fd_.get(), "report.jsonl", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0644));
    if (fd.get() < 0)
        throw CampaignError(
            "--out " + dir_ + ": report.jsonl cannot be made (" + std::strerror(errno) + ")",
            kBadInput);
    return fd;
}

Fd OutDir::create(const std::string &relative) const {
    const std::string prefix = "failures/";
    const bool below = relative.compare(0, prefix.size(), prefix) == 0;
    return open_regular(below ? failures_.get() : fd_.get(),
                        below ? relative.substr(prefix.size()) : relative,
                        O_WRONLY | O_CREAT | O_TRUNC, "--out " + joined(dir_, relative), kFailed);
}

bool copy_all(int from, int to) {
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!boatsim::write_all(to, std::string(chunk, static_cast<size_t>(n))))
            return false;
    }
}

}  // namespace campaign
