// A pseudo-terminal standing for the boat's serial link: what the boat sends can be read at the
// terminal's path (picocom, screen), and what is typed there comes back here.
#ifndef BOATSIM_PTY_LINK_H
#define BOATSIM_PTY_LINK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boatsim {

class PtyLink {
  public:
    PtyLink();  // throws std::runtime_error
    ~PtyLink();
    PtyLink(const PtyLink &) = delete;
    PtyLink &operator=(const PtyLink &) = delete;

    const std::string &path() const { return path_; }
    // Sends a byte to the terminal. With nobody reading, the oldest unread bytes are dropped, as
    // a line with no listener loses them.
    void send(uint8_t byte);
    // Waits up to `timeout_ms` (0: not at all) for typed bytes and returns those that came, at
    // most `at_most`. With room for none it only waits: what is typed stays in the kernel's
    // buffer, and a writer that fills it is held back.
    std::vector<uint8_t> receive(int timeout_ms, size_t at_most = 4096);

  private:
    int master_ = -1;
    // Held open by us so that the terminal keeps its settings and outlives its users: picocom
    // may come and go while the boat sails.
    int slave_ = -1;
    std::string path_;
};

}  // namespace boatsim

#endif
