// Windows implementations of the platform layer.
#include <winsock2.h>
// After winsock2.h:
#include <direct.h>
#include <mstcpip.h>
#include <windows.h>

#include <vector>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

std::int64_t Time64() { return static_cast<std::int64_t>(_time64(nullptr)); }

bool LocalTime(std::int64_t seconds, std::tm& out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _localtime64_s(&out, &t) == 0;
}

void EnableKeepAlive(std::uintptr_t handle) {
  const SOCKET s = static_cast<SOCKET>(handle);
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = 60 * 1000;
  settings.keepaliveinterval = 10 * 1000;
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0, &returned, nullptr, nullptr);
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

}  // namespace platform
}  // namespace NetServer
