/*
 * Starts children with fork and exec, and follows them by process id with waitpid. Start prepares
 * the argument array before the fork, and the child then redirects its streams, closes descriptors
 * if asked and becomes the program. Poll or KillNow collects the exit status, after which the id
 * must not be used again.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProcess.h"

namespace testing_support {

namespace {

// In the child after fork: puts `file` (opened with `flags`) on descriptor
// `fd`; false when it cannot be opened.
bool Redirect(const std::filesystem::path& file, int flags, int fd) {
  if (file.empty()) return true;
  const int opened = open(file.c_str(), flags, 0644);
  if (opened < 0) return false;
  dup2(opened, fd);
  close(opened);
  return true;
}

}  // namespace

void ChildProcess::Start(const std::vector<std::string>& command, const ChildOptions& options) {
  std::vector<char*> argv;
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const bool sharedOutput = !options.errors.empty() && options.errors == options.output;
  // Between fork and exec only async-signal-safe calls.
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.endWithParent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = O_WRONLY | O_CREAT | O_TRUNC;
    if (!Redirect(options.input, O_RDONLY, 0) || !Redirect(options.output, out, 1)) _exit(126);
    if (sharedOutput) {
      // Opening the same file twice would give each stream its own offset, and they would
      // overwrite each other's output.
      dup2(1, 2);
    } else if (!Redirect(options.errors, out, 2)) {
      _exit(126);
    }
    if (options.closeOtherDescriptors) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails; the parent still counts the child as started and sees exit
    // code 127.
    _exit(127);
  }
  started_ = pid > 0;
  id_ = pid;
}

void ChildProcess::Poll() {
  int status = 0;
  if (waitpid(static_cast<pid_t>(id_), &status, WNOHANG) != static_cast<pid_t>(id_)) return;
  // A child ended by SIGKILL (9) is reported as 137.
  Ended(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

void ChildProcess::KillNow() {
  kill(static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(id_), &status, 0);
}

void ChildProcess::Release() {}

void SetEnv(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace testing_support
