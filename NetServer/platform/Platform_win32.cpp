// Windows implementations of the platform layer.
#include <winsock2.h>
// After winsock2.h:
#include <mstcpip.h>
#include <windows.h>
#include <winsock2.h>  // before windows.h

#include <vector>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

namespace {

// The system's limit for a path with the "\\?\" prefix, in UTF-16 units.
constexpr DWORD kLongestPath = 32768;

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], n);
  return wide;
}

std::string Narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  const int size = static_cast<int>(length);
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, size, &narrow[0], n, nullptr, nullptr);
  return narrow;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The prefix turns off the system's own path clean-up, so the path is made
// absolute and cleaned (separators, ".", "..") by GetFullPathNameW first.
NativePath ToNativePath(const std::string& path) {
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.empty() || StartsWith(wide, L"\\\\?\\")) return wide;
  std::wstring full(kLongestPath, L'\0');
  const DWORD n = GetFullPathNameW(wide.c_str(), kLongestPath, &full[0], nullptr);
  if (n == 0 || n >= kLongestPath) return wide;
  full.resize(n);
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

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

int MakeDir(const std::string& path) { return CreateDirectoryW(ToNativePath(path).c_str(), nullptr) ? 0 : -1; }

bool CreatePrivateFile(const NativePath& /*path*/) { return true; }

bool GetEnv(const char* name, std::string& value) {
  const std::wstring wideName = Widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n < buffer.size()) {
      value = Narrow(buffer.data(), n);
      return true;
    }
    buffer.resize(n);  // n counts the terminating zero then
  }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(ToNativePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ExecutablePath(std::string& path) {
  // A result that fills the buffer may have been cut: try a larger one.
  for (DWORD size = 1024; size <= kLongestPath; size *= 2) {
    std::vector<wchar_t> buffer(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return false;
    if (n < size) {
      path = Narrow(buffer.data(), n);
      return true;
    }
  }
  return false;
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
