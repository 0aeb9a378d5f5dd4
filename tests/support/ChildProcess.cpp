/*
 * Runs the life of a child process on top of the per-system Start, Poll, KillNow and Release.
 * While running_ is set, WaitFor polls until Poll reports the end through Ended or the limit
 * passes; Wait adds a kill on overrun, and RunHost wraps one whole run.
 */
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <thread>

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& command, const ChildOptions& options) {
  Start(command, options);
  running_ = started_;
  if (!started_) {
    std::string line;
    for (const std::string& part : command) line += (line.empty() ? "" : " ") + part;
    ADD_FAILURE() << "cannot start " << line;
  }
}

ChildProcess::~ChildProcess() {
  if (running_) Kill();
  Release();
}

bool ChildProcess::WaitFor(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (running_) Poll();
    // Checked after the poll, so even a zero limit looks at the child once.
    if (!running_ || Clock::now() >= deadline) return started_ && !running_;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::Wait(Clock::duration limit, int* exitCode) {
  if (!started_) return false;
  if (running_ && !WaitFor(limit)) {
    Kill();
    return false;
  }
  if (killed_) return false;
  if (exitCode != nullptr) *exitCode = exitCode_;
  return true;
}

void ChildProcess::Kill() {
  if (!running_) return;
  KillNow();
  // Keeps the destructor from killing again through an id whose process is already gone.
  running_ = false;
  killed_ = true;
  end_ = Clock::now();
}

void ChildProcess::Ended(int exitCode) {
  exitCode_ = exitCode;
  running_ = false;
  end_ = Clock::now();
}

RunResult RunHost(const std::vector<std::string>& command) {
  RunResult result;
  ChildProcess child(command);
  result.ended = child.Wait(kKillAfter, &result.exitCode);
  result.elapsed = child.Elapsed();
  return result;
}

}  // namespace testing_support
