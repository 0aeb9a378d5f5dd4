// Host program for log_exit_test: installs the default logger the way the
// library's first server object does, logs, and returns from main without
// any stop or shutdown call, leaving the logger to the teardown of the
// library's code, which lives in the log_module library.
//
//   log_exit_host TOKEN COUNT settle|burst|drain
//
// settle: waits half a second before returning, so the worker is idle at exit.
// burst: returns at once, with lines still queued.
// drain: drains the default logger, then returns; exits with 3 when the
// drain timed out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log_module.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TOKEN COUNT settle|burst|drain\n", argv[0]);
    return 2;
  }
  const char* token = argv[1];
  const int count = std::atoi(argv[2]);
  const bool settle = std::strcmp(argv[3], "settle") == 0;
  const bool drain = std::strcmp(argv[3], "drain") == 0;

  LogModuleRun("log_exit_host", "exit host", token, count);
  if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (drain && !LogModuleDrain()) return 3;
  return 0;
}
