/*
 * Starts children with CreateProcessW and follows them through the process handle kept in
 * process_. Start joins the arguments into one quoted command line and opens the files for
 * redirected streams as inheritable handles. Poll and KillNow wait on the process handle, which
 * stays open until Release.
 */
#include <windows.h>

#include "support/ChildProcess.h"
#include "support/Text_win32.h"

namespace testing_support {

namespace {

// Quotes one argument so that the C runtime's parser restores it exactly.
std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: each is doubled and one more escapes the quote,
    // so a\"b is written as a\\\"b. Before other characters they go out unchanged.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// An inheritable handle of `file` for a standard stream; null for none.
HANDLE OpenStream(const std::filesystem::path& file, DWORD access, DWORD disposition) {
  if (file.empty()) return nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return CreateFileW(file.wstring().c_str(), access, share, &inherit, disposition, 0, nullptr);
}

}  // namespace

void ChildProcess::Start(const std::vector<std::string>& command, const ChildOptions& options) {
  std::string line;
  for (const std::string& part : command) line += (line.empty() ? "" : " ") + QuoteArgument(part);
  std::wstring wideLine = Widen(line);  // any characters, whatever the code page
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const bool redirect = !options.input.empty() || !options.output.empty() || !options.errors.empty();
  HANDLE streams[3] = {nullptr, nullptr, nullptr};
  if (redirect) {
    streams[0] = OpenStream(options.input, GENERIC_READ, OPEN_EXISTING);
    streams[1] = OpenStream(options.output, GENERIC_WRITE, CREATE_ALWAYS);
    const bool sharedOutput = !options.errors.empty() && options.errors == options.output;
    if (!sharedOutput) streams[2] = OpenStream(options.errors, GENERIC_WRITE, CREATE_ALWAYS);
    startup.dwFlags = STARTF_USESTDHANDLES;
    // STARTF_USESTDHANDLES replaces all three streams at once, so those without a file must be
    // given the test's own.
    startup.hStdInput = streams[0] != nullptr ? streams[0] : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = streams[1] != nullptr ? streams[1] : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = sharedOutput ? streams[1] : streams[2] != nullptr ? streams[2] : GetStdHandle(STD_ERROR_HANDLE);
  }
  // The redirected streams reach the child only by inheritance.
  const BOOL inherit = (options.inheritHandles || redirect) ? TRUE : FALSE;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  started_ =
      CreateProcessW(nullptr, &wideLine[0], nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &process) != 0;
  // The child has its own inherited copies; keeping these would hold the files open in the test.
  for (HANDLE h : streams) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started_) return;
  CloseHandle(process.hThread);
  process_ = process.hProcess;
  id_ = static_cast<long>(process.dwProcessId);
}

void ChildProcess::Poll() {
  // The wait decides, not the exit code, because a running process reports 259, which a program
  // may also return.
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  Ended(static_cast<int>(code));
}

void ChildProcess::KillNow() {
  TerminateProcess(process_, 99);
  // TerminateProcess only starts the termination, so the wait makes sure the child is gone on
  // return.
  WaitForSingleObject(process_, INFINITE);
}

void ChildProcess::Release() {
  if (process_ != nullptr) CloseHandle(process_);
  process_ = nullptr;
}

void SetEnv(const char* name, const char* value) {
  SetEnvironmentVariableW(Widen(name).c_str(), value != nullptr ? Widen(value).c_str() : nullptr);
}

}  // namespace testing_support
