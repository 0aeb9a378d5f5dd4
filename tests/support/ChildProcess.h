// Child processes of a test: a program started with arguments, waited for
// with a time limit and killed if it overruns; and the environment the
// children get (ChildProcess_posix.cpp, ChildProcess_win32.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Wait.h"

namespace testing_support {

struct ChildOptions {
  // Windows: the child inherits the inheritable handles (CreateProcess's
  // bInheritHandles). A POSIX child always inherits every descriptor that
  // is not close-on-exec (fork and exec, as system() and popen do).
  bool inheritHandles = false;
  // POSIX: the child closes every descriptor above the standard three
  // before it starts the program.
  bool closeOtherDescriptors = false;
  // Linux: the child is killed when the test process ends, also when it
  // is killed itself (a test run that times out).
  bool endWithParent = false;
  // Files for the standard streams; empty: the test's own. Output files
  // are created or emptied; `errors` may name the `output` file.
  std::filesystem::path input, output, errors;
};

// One started program. The thread that made it calls its operations.
class ChildProcess {
 public:
  // Starts `command` (the program's full path first, UTF-8 arguments).
  // Started() tells whether it could.
  explicit ChildProcess(const std::vector<std::string>& command, const ChildOptions& options = {});
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return started_; }

  // The process id; -1 when it did not start.
  long Id() const { return id_; }

  // True once the child has ended, waiting at most `limit`; a child still
  // running keeps running.
  bool WaitFor(Clock::duration limit);

  // Waits up to `limit` for the end. Returns true with the exit code (128
  // + signal for a signal on POSIX) when it ended; false when it had to be
  // killed.
  bool Wait(Clock::duration limit, int* exitCode = nullptr);

  // Kills the child and waits for its end.
  void Kill();

  // The exit code once ended by itself; -1 before and when killed.
  int ExitCode() const { return exitCode_; }

  // From the start to the end that was seen (to now while running).
  Clock::duration Elapsed() const { return (running_ ? Clock::now() : end_) - start_; }

 private:
  // Per system: starts the program, sees whether it ended, kills it, and
  // releases what refers to it.
  void Start(const std::vector<std::string>& command, const ChildOptions& options);
  void Poll();
  void KillNow();
  void Release();
  void Ended(int exitCode);

  Clock::time_point start_ = Clock::now();
  Clock::time_point end_ = start_;
  bool started_ = false;
  bool running_ = false;
  bool killed_ = false;
  int exitCode_ = -1;
  long id_ = -1;
  void* process_ = nullptr;  // Windows: the process handle
};

// A host that does not end within this time is killed and counts as hung.
constexpr std::chrono::seconds kKillAfter{30};

struct RunResult {
  bool ended = false;  // false: killed after kKillAfter
  int exitCode = -1;
  Clock::duration elapsed{};
};

// Runs `command` (the program's full path first) and waits for its end, at
// most kKillAfter. A program that cannot be started fails the test.
RunResult RunHost(const std::vector<std::string>& command);

// Sets `name` to the UTF-8 `value` (null: unsets it) for this process and
// the children it starts from now on. Not while other threads read the
// environment.
void SetEnv(const char* name, const char* value);

}  // namespace testing_support
