/*
 * Puts the clocks, CPU time, directory creation and executable path of Windows and POSIX behind
 * one set of functions, with the branch chosen at compile time. The functions keep no state
 * between calls and report failure through their return value. MakeDirs builds on MakeDir, and
 * GetModuleDir on ExecutablePath.
 */
#include "NetServer/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace NetServer {
namespace platform {

std::int64_t Time64() {
#if defined(_WIN32)
  return static_cast<std::int64_t>(_time64(nullptr));
#else
  // time_t is 64 bits on every POSIX target this library supports.
  static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits wide");
  return static_cast<std::int64_t>(::time(nullptr));
#endif
}

// Fills the caller's own tm, not the C library's shared one, so threads do not overwrite each
// other's result. Read out only after true.
bool LocalTime(std::int64_t seconds, std::tm& out) {
#if defined(_WIN32)
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _localtime64_s(&out, &t) == 0;
#else
  const time_t t = static_cast<time_t>(seconds);
  return ::localtime_r(&t, &out) != nullptr;
#endif
}

// Wall-clock time, 10,000,000 ticks to the second; it can step back when the system clock is set,
// so differences may not be real durations.
std::uint64_t Ticks100ns() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch).count() / 100);
}

double ProcessCpuSeconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  // A FILETIME is two 32-bit halves counting 100 ns units: high 1, low 0 is 4294967296 ticks,
  // about 429.5 s.
  auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

// A directory that already exists also gives -1.
int MakeDir(const std::string& path) {
#if defined(_WIN32)
  return _mkdir(path.c_str()) == 0 ? 0 : -1;
#else
  return ::mkdir(path.c_str(), 0755) == 0 ? 0 : -1;
#endif
}

namespace {

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

bool IsDirectory(const std::string& path) {
#if defined(_WIN32)
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

}  // namespace

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  // Create each prefix that ends just before a separator, then the whole path.
  for (std::size_t i = 1; i < path.size(); ++i) {
    // The second test skips repeated separators: "a//b/c" tries "a", "a//b" and then the whole
    // path.
    if (IsSeparator(path[i]) && !IsSeparator(path[i - 1])) {
      const std::string prefix = path.substr(0, i);
      // "C:" names a drive, not a directory to create.
      if (!(prefix.size() == 2 && prefix[1] == ':')) MakeDir(prefix);
    }
  }
  MakeDir(path);
  // Failures above are ignored because existing prefixes fail too; only what stands at the path
  // now decides.
  return IsDirectory(path);
}

bool ExecutablePath(std::string& path) {
#if defined(_WIN32)
  std::vector<char> buffer(2048, '\0');
  const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A count equal to the buffer size means the path was cut short.
  if (n == 0 || n >= buffer.size()) return false;
  path.assign(buffer.data(), n);
  return true;
#else
  std::vector<char> buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return false;
  // readlink writes no terminating zero, so its count sets the length.
  path.assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
#endif
}

bool GetModuleDir(std::string& dir) {
  std::string path;
  if (!ExecutablePath(path)) {
    std::printf("GetModuleFileName fail, %d\n", errno);
    return false;
  }
  std::size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) return false;
  // Drops the separator too: "/opt/app/server" has cut 9 and gives "/opt/app".
  dir = path.substr(0, cut - 1);
  return true;
}

}  // namespace platform
}  // namespace NetServer
