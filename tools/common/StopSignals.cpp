/*
 * Sends both stop signals to one handler; with SIGPIPE ignored, writing to a closed peer fails
 * with EPIPE instead of ending the process.
 */
#include "StopSignals.h"

#include <csignal>

namespace tools {

void installStopHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tools
