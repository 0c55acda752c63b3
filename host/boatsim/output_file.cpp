#include "output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boatsim {

namespace {
// Beside the final file, so that the rename stays within one file system.
std::string temporary_for(const std::string &path) {
    return path + ".tmp" + std::to_string(getpid());
}
}  // namespace

OutputFile::OutputFile(std::string path)
    : path_(std::move(path)), temporary_(temporary_for(path_)) {
    out_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!out_) {
        throw OutputError(path_ + ": cannot be written (" + std::strerror(errno) + ")");
    }
}

OutputFile::~OutputFile() {
    if (!committed_) {
        out_.close();
        std::remove(temporary_.c_str());
    }
}

void OutputFile::commit() {
    out_.flush();
    const bool written = static_cast<bool>(out_);
    out_.close();
    if (!written || out_.fail()) {
        throw OutputError(path_ + ": writing failed (disk full?)");
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw OutputError(path_ + ": cannot be put in place (" + std::strerror(errno) + ")");
    }
    committed_ = true;
}

}  // namespace boatsim
