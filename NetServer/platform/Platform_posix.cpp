// POSIX implementations of the platform layer.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

// time_t is 64 bits on every POSIX target this library supports.
static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits wide");

std::int64_t Time64() { return static_cast<std::int64_t>(::time(nullptr)); }

bool LocalTime(std::int64_t seconds, std::tm& out) {
  const time_t t = static_cast<time_t>(seconds);
  return ::localtime_r(&t, &out) != nullptr;
}

double ProcessCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : -1; }

bool IsSeparator(char c) { return c == '/'; }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ExecutablePath(std::string& path) {
  std::vector<char> buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return false;
  path.assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

int SetListenerAddressUse(std::uintptr_t socket) {
  const int on = 1;
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

}  // namespace platform
}  // namespace NetServer
