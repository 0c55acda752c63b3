// An output file that appears whole or not at all: a regular file (or a new one) is written beside
// its final path under a temporary name and renamed when the run succeeds; dropped unfinished, it
// is removed. Anything else (a device, a FIFO, a terminal, /dev/stdout or another symbolic link)
// is opened and written in place, as a shell's redirection would, and never replaced.
#ifndef BOATSIM_OUTPUT_FILE_H
#define BOATSIM_OUTPUT_FILE_H

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace boatsim {

// The file cannot be created, written or put in place; the message names it.
class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
  public:
    // `option` names the output in messages ("--trace"). Throws OutputError when the path cannot
    // take the output, saying why (is a directory, no such directory, permission denied).
    OutputFile(std::string path, std::string option);
    ~OutputFile();  // removes the temporary unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    std::ostream &stream() { return out_; }
    // Where the bytes go until commit(): the temporary, or the path itself when written in place.
    const std::string &temporary_path() const { return temporary_; }
    bool in_place() const { return temporary_ == path_; }
    // Flushes and closes; a write that failed (a full disk, /dev/full) is an error. Then renames
    // the temporary to the final path. Throws OutputError.
    void commit();

    // A path for a file of our own that nobody asked for, in $TMPDIR or /tmp.
    static std::string scratch(const std::string &name);

  private:
    [[noreturn]] void fail(const std::string &what, int error) const;

    std::string path_;
    std::string option_;
    std::string temporary_;
    std::ofstream out_;
    bool committed_ = false;
};

// A file a run names, with the option that names it ("--trace", "--scenario").
struct NamedFile {
    std::string option;
    std::string path;
};

// Throws OutputError, naming both options, when two outputs are one file, or an output is one of
// the inputs: by device and inode where the file exists, else by the directory it would be made in
// and its name, so that o.csv, ./o.csv, dir/../o.csv and a symbolic link to it are one. A
// character device (/dev/null, a terminal) takes several outputs. A path that names no file and
// no place for one is left to the output's own error.
void check_files_apart(const std::vector<NamedFile> &outputs, const std::vector<NamedFile> &inputs);

}  // namespace boatsim

#endif
