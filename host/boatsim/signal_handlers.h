// SIGINT and SIGTERM sent to one handler while an object of this class lives; the handlers that
// were there before come back with its end.
#ifndef BOATSIM_SIGNAL_HANDLERS_H
#define BOATSIM_SIGNAL_HANDLERS_H

#include <csignal>

namespace boatsim {

class SignalHandlers {
  public:
    explicit SignalHandlers(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
    }
    ~SignalHandlers() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    SignalHandlers(const SignalHandlers &) = delete;
    SignalHandlers &operator=(const SignalHandlers &) = delete;

  private:
    struct sigaction old_int_ {
    }, old_term_{};
};

}  // namespace boatsim

#endif
