// The report's files, read and written without following a symbolic link anywhere below the
// directory a user named: a shard's report and failures may come from a machine we do not trust,
// and a link among them must not make a merge publish, or a campaign overwrite, a file elsewhere.
#ifndef CAMPAIGN_REPORT_FILES_H
#define CAMPAIGN_REPORT_FILES_H

#include <cstddef>
#include <string>

namespace campaign {

// An open descriptor, closed with its end.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();

  private:
    int fd_;
};

// `relative` ("report.jsonl", "failures/4.json") below the directory `dir`: every component
// opened without following a link, the last a regular file, for reading. Throws CampaignError
// (exit status 2) naming the path and what it is instead, "--merge PATH: ...".
Fd open_to_read(const std::string &dir, const std::string &relative);

// The lines of a file, each at most `limit` bytes: memory stays within the limit, whatever the
// file holds.
class LineReader {
  public:
    LineReader(Fd fd, std::string path, size_t limit);
    // The next line without its newline; false at the end. Throws CampaignError (2) at a line
    // longer than the limit or a read that fails.
    bool next(std::string &line);
    size_t number() const { return number_; }  // of the line last returned, from 1

  private:
    Fd fd_;
    std::string path_, buffer_;
    size_t limit_, start_ = 0, scanned_ = 0, number_ = 0;
    bool end_ = false;
};

// The directory of a new report, made if need be and opened once: its report.jsonl and its
// failures/ are made below it, never through a link.
class OutDir {
  public:
    // Throws CampaignError: 2 when it cannot be made or already holds a report.
    explicit OutDir(const std::string &dir);
    // report.jsonl, new, for writing.
    Fd create_report() const;
    // `relative` for writing, made or emptied; a link or anything not a regular file there is
    // refused. Throws CampaignError (1).
    Fd create(const std::string &relative) const;

  private:
    std::string dir_;
    Fd fd_, failures_;
};

// All of `from` into `to`; false if a read or a write failed.
bool copy_all(int from, int to);

}  // namespace campaign

#endif
