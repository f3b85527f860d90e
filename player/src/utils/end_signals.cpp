#include "utils/end_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "utils/logger.hpp"

namespace velk {

void catch_end_signals() {
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
    any = true;
  }
  if (!any || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread([set] {
      pthread_setname_np(pthread_self(), "velk-signals");
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      finish_log_output_on_signal(kEndSignalWait);
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      std::raise(sig);
      // Not reached: the default action of each of these signals ends the process.
      _exit(128 + sig);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait for them: the signals end velk as they come.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace velk
