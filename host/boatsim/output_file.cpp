#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>

namespace boatsim {

namespace {
// Beside the final file, so that the rename stays within one file system.
std::string temporary_for(const std::string &path) {
    return path + ".tmp" + std::to_string(getpid());
}

// Why a file cannot be made at `path`, in words.
std::string reason(int error) {
    switch (error) {
        case ENOENT:
            return "no such directory";
        case ENOTDIR:
            return "a part of the path is not a directory";
        case EISDIR:
            return "is a directory";
        case EACCES:
        case EPERM:
            return "permission denied";
        case 0:
            return "a write was refused: disk full?";
        default:
            return std::strerror(error);
    }
}
}  // namespace

OutputFile::OutputFile(std::string path, std::string option)
    : path_(std::move(path)), option_(std::move(option)) {
    // lstat describes the path itself, so a symbolic link shows as a link; the stat below follows
    // it to find a directory behind it.
    struct stat link {};
    const bool exists = lstat(path_.c_str(), &link) == 0;
    struct stat target {};
    if (exists && stat(path_.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        fail("cannot be written", EISDIR);
    if (exists && !S_ISREG(link.st_mode)) {
        temporary_ = path_;  // a device, a FIFO or a link: written where it is
    } else {
        // A rename needs write permission on the directory, not on the file, so without this check
        // a read-only file would be replaced.
        if (exists && access(path_.c_str(), W_OK) != 0)
            fail("cannot be written", errno);
        temporary_ = temporary_for(path_);
    }
    errno = 0;
    out_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!out_)
        fail("cannot be written", errno);
}

OutputFile::~OutputFile() {
    if (!committed_) {
        out_.close();
        if (!in_place())
            std::remove(temporary_.c_str());
    }
}

void OutputFile::fail(const std::string &what, int error) const {
    throw OutputError(option_ + " " + path_ + ": " + what + " (" + reason(error) + ")");
}

void OutputFile::commit() {
    errno = 0;
    out_.flush();
    // Taken before close(), and the first errno is kept, because close() may change both.
    const bool written = static_cast<bool>(out_);
    int error = errno;
    out_.close();
    if (error == 0)
        error = errno;
    if (!written || out_.fail())
        fail("writing failed", error);
    if (!in_place() && std::rename(temporary_.c_str(), path_.c_str()) != 0)
        fail("cannot be put in place", errno);
    // Set last, so that a failed rename leaves the temporary for the destructor to remove.
    committed_ = true;
}

std::string OutputFile::scratch(const std::string &name) {
    const char *dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so base.back() below has a character to look at.
    std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (base.back() != '/')
        base += '/';
    return base + "boatsim-" + std::to_string(getpid()) + "-" + name;
}

namespace {
// Where a path's bytes lie: the file (`name` empty), or the directory it would be made in and
// its name there.
struct Place {
    dev_t device;
    ino_t inode;
    std::string name;
    bool operator==(const Place &o) const {
        return std::tie(device, inode, name) == std::tie(o.device, o.inode, o.name);
    }
};

// The place of `path`, following symbolic links, those that point to no file yet among them.
// Empty for a character device, and where no file could be made.
std::optional<Place> place_of(std::string path) {
    for (int links = 0; links < 40; ++links) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0)
            return S_ISCHR(st.st_mode) ? std::nullopt
                                       : std::optional<Place>(Place{st.st_dev, st.st_ino, ""});
        if (errno != ENOENT || lstat(path.c_str(), &st) != 0) {
            // No such file: the place it would be made in.
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
            const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
            if (name.empty() || name == "." || name == ".." || stat(dir.c_str(), &st) != 0)
                return std::nullopt;
            return Place{st.st_dev, st.st_ino, name};
        }
        if (!S_ISLNK(st.st_mode))
            return std::nullopt;
        // A link to no file yet: where it points, from the link's own directory.
        std::string target(4096, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size())
            return std::nullopt;
        target.resize(static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target
                                                              : path.substr(0, slash + 1) + target;
    }
    return std::nullopt;  // a loop of links: the output's own error says so
}

std::string named(const NamedFile &f) {
    return f.option + " " + f.path;
}
}  // namespace

void check_files_apart(const std::vector<NamedFile> &outputs,
                       const std::vector<NamedFile> &inputs) {
    std::vector<std::pair<Place, const NamedFile *>> seen;
    for (const NamedFile &input : inputs) {
        // "-" is standard input: the file or pipe it is.
        if (const auto place = place_of(input.path == "-" ? "/dev/stdin" : input.path))
            seen.push_back({*place, &input});
    }
    const size_t input_count = seen.size();
    for (const NamedFile &output : outputs) {
        const auto place = place_of(output.path);
        if (!place)
            continue;
        for (size_t k = 0; k < seen.size(); ++k) {
            if (!(seen[k].first == *place))
                continue;
            if (k < input_count) {
                throw OutputError(named(output) + ": the same file as " + named(*seen[k].second) +
                                  ", which the run reads");
            }
            throw OutputError(named(*seen[k].second) + " and " + named(output) +
                              ": one file named for two outputs");
        }
        seen.push_back({*place, &output});
    }
}

}  // namespace boatsim
