#pragma once
// For the fakes' programs started by hand: block SIGINT and SIGTERM before any server thread starts (threads
// inherit the mask), then wait for one of them in main.
#include <csignal>

namespace vyn::tests::fakes {

inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

inline void WaitForStopSignal(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace vyn::tests::fakes
