// The stand-in notification service as a program of its own, for the real-window tests:
//   stand_in_notifications <file>
// owns the desktop's notification name on the session bus, prints "ready" once it does, appends
// every notification to <file> as a JSON line, and ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "tests/support/notifications/stand_in_service.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file to record notifications in>\n", argv[0]);
    return 2;
  }
  // Blocked before the service's thread starts, so that only sigwait() below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    velto::testing::StandInNotificationService service(argv[1]);
    std::puts("ready");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand_in_notifications: %s\n", e.what());
    return 1;
  }
  return 0;
}
