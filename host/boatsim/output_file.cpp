/*
 * Carries an output file from opening to its final name. The constructor chooses between a
 * temporary and the path itself and opens it, the caller writes to the stream, and commit() closes
 * and renames. Until commit() has succeeded, the destructor treats the file as unfinished and
 * removes a temporary.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace boatsim
