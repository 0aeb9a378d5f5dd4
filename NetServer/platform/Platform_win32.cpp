// Windows implementations of the platform layer.
#include <direct.h>
#include <windows.h>
#include <winsock2.h>  // before windows.h

#include <vector>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

std::int64_t Time64() { return static_cast<std::int64_t>(_time64(nullptr)); }

bool LocalTime(std::int64_t seconds, std::tm& out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _localtime64_s(&out, &t) == 0;
}

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

int MakeDir(const std::string& path) { return _mkdir(path.c_str()) == 0 ? 0 : -1; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ExecutablePath(std::string& path) {
  std::vector<char> buffer(2048, '\0');
  const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return false;
  path.assign(buffer.data(), n);
  return true;
}

int SetListenerAddressUse(std::uintptr_t socket) {
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) == 0) {
    return 0;
  }
  return WSAGetLastError();
}

}  // namespace platform
}  // namespace NetServer
