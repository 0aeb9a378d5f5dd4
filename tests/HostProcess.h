// Runs a host program as a child process with a time limit, and sets
// environment variables for the children it starts (UTF-8 values, also on
// Windows).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testing_support {

#if defined(_WIN32)
constexpr char kExeSuffix[] = ".exe";
constexpr char kPluginSuffix[] = ".dll";
constexpr char kSeparator[] = "\\";
#else
constexpr char kExeSuffix[] = "";
constexpr char kPluginSuffix[] = ".so";
constexpr char kSeparator[] = "/";
#endif

// A host that does not end within this time is killed and counts as hung.
constexpr std::chrono::seconds kKillAfter{30};

#if defined(_WIN32)
inline std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], n);
  return wide;
}
#endif

struct RunResult {
  bool ended = false;  // false: killed after kKillAfter
  int exitCode = -1;
  std::chrono::steady_clock::duration elapsed{};
};

// Runs `command` (the program's full path first) and waits for its end.
inline RunResult RunHost(const std::vector<std::string>& command) {
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
#if defined(_WIN32)
  std::string line;
  for (const std::string& part : command) line += (line.empty() ? "\"" : " \"") + part + "\"";
  std::wstring wideLine = Widen(line.c_str());  // any characters, whatever the code page
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, &wideLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start " << line << ": error " << GetLastError();
    return result;
  }
  const DWORD limit = static_cast<DWORD>(std::chrono::milliseconds(kKillAfter).count());
  if (WaitForSingleObject(process.hProcess, limit) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.ended = true;
    result.exitCode = static_cast<int>(code);
  } else {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
#else
  std::vector<char*> argv;
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > kKillAfter) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      result.elapsed = std::chrono::steady_clock::now() - start;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.ended = true;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  result.elapsed = std::chrono::steady_clock::now() - start;
  return result;
}

// Sets `name` to the UTF-8 `value` (null: unsets it) for this process and
// the children it starts from now on.
inline void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  SetEnvironmentVariableW(Widen(name).c_str(), value != nullptr ? Widen(value).c_str() : nullptr);
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

}  // namespace testing_support
