// An output file that appears whole or not at all: it is written beside its final path under a
// temporary name and renamed when the run succeeds; dropped unfinished, it is removed.
#ifndef BOATSIM_OUTPUT_FILE_H
#define BOATSIM_OUTPUT_FILE_H

#include <fstream>
#include <stdexcept>
#include <string>

namespace boatsim {

// The file cannot be created, written or put in place; the message names it.
class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
  public:
    explicit OutputFile(std::string path);  // throws OutputError
    ~OutputFile();                          // removes the temporary unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    std::ostream &stream() { return out_; }
    const std::string &temporary_path() const { return temporary_; }
    // Closes the temporary and renames it to the final path. Throws OutputError.
    void commit();

  private:
    std::string path_;
    std::string temporary_;
    std::ofstream out_;
    bool committed_ = false;
};

}  // namespace boatsim

#endif
