// Windows implementations of the platform layer.
#include <winsock2.h>
// After winsock2.h:
#include <mstcpip.h>
#include <windows.h>
#include <winsock2.h>  // before windows.h

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

namespace {

// The system's limit for a path with the "\\?\" prefix, in UTF-16 units.
constexpr DWORD kLongestPath = 32768;

// The IPPROTO_TCP option that bounds retransmission, in seconds (the
// system's ws2ipdef.h; the mingw-w64 headers lack it).
#if defined(TCP_MAXRT)
constexpr int kTcpMaxRt = TCP_MAXRT;
#else
// EnableKeepAlive uses the constant's own name in both cases. If the system refuses the option,
// the failure is ignored there and the other settings still apply.
constexpr int kTcpMaxRt = 5;
#endif

// Turns UTF-8 into UTF-16 for the wide system calls. The first conversion call only measures and
// the second fills a string of exactly that size. The length is passed explicitly, so no
// terminating zero is counted. A failed conversion gives an empty string.
std::wstring Widen(const std::string& text) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], n);
  return wide;
}

// The way back from UTF-16 to UTF-8, again measuring first. It takes a pointer and a length
// because its callers hold a large buffer and the count that the system reported, without the
// terminating zero.
std::string Narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  const int size = static_cast<int>(length);
  // The last two arguments, a replacement character and a flag for its use, must be null for
  // UTF-8; otherwise the call fails.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, size, &narrow[0], n, nullptr, nullptr);
  return narrow;
}

// rfind from position 0 can match only at the very start, so a long path is not searched through
// as find would do.
bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The prefix turns off the system's own path clean-up, so the path is made
// absolute and cleaned (separators, ".", "..") by GetFullPathNameW first.
NativePath ToNativePath(const std::string& path) {
  // For example "C:/a/../b" becomes "C:\a\..\b" here, then "C:\b" from the system, and is returned
  // with the prefix in front. Most path functions in this file go through this one, so they accept
  // either separator and long paths.
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // An empty path stays empty; the system must not be asked to complete it. A path that already
  // has the prefix is returned without a second one, and without further cleaning.
  if (wide.empty() || StartsWith(wide, L"\\\\?\\")) return wide;
  std::wstring full(kLongestPath, L'\0');
  const DWORD n = GetFullPathNameW(wide.c_str(), kLongestPath, &full[0], nullptr);
  // 0 means failure, and a value as large as the buffer or larger is the size that would have been
  // needed. In both cases the path goes on without a prefix, and the file call that receives it
  // reports the error.
  if (n == 0 || n >= kLongestPath) return wide;
  // Cuts the string from the buffer's size down to the path; otherwise the zeros after it would
  // remain part of the string.
  full.resize(n);
  // A network path starts with two backslashes and needs the UNC form: "\\server\share" loses
  // those two characters and becomes "\\?\UNC\server\share".
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The runtime's explicitly 64-bit call, since plain time_t can be 32 bits wide in a 32-bit build.
std::int64_t Time64() { return static_cast<std::int64_t>(_time64(nullptr)); }

// This runtime call takes the output first and the time second, the reverse of localtime_r, and
// returns 0 on success. It refuses times past the year 3000, which the function reports as false.
bool LocalTime(std::int64_t seconds, std::tm& out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _localtime64_s(&out, &t) == 0;
}

bool UtcTime(std::int64_t seconds, std::tm& out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _gmtime64_s(&out, &t) == 0;
}

// The system sends 10 probes (a count that cannot be set through these
// calls), so they are spaced a tenth of the idle time apart to end about
// `idle` after the first. TCP_MAXRT bounds the retransmission of
// unacknowledged data in seconds.
void EnableKeepAlive(std::uintptr_t handle, std::chrono::seconds idle) {
  const SOCKET s = static_cast<SOCKET>(handle);
  const BOOL on = TRUE;
  // Clamped before the conversion to an unsigned type, where a negative idle would turn into a
  // huge one. The upper bound also keeps the millisecond values below within 32 bits: 16383 s is
  // 16383000 ms.
  const ULONG idleSeconds =
      static_cast<ULONG>(std::min<long long>(std::max<long long>(idle.count(), 1), kMaxKeepAliveIdle));
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
  tcp_keepalive settings{};
  settings.onoff = 1;
  // Both times are in milliseconds, so a factor of 100 is a tenth of the idle time. Idle 60 gives
  // a first probe after 60000 ms and then one every 6000 ms; ten of them take another 60 s.
  settings.keepalivetime = idleSeconds * 1000;
  settings.keepaliveinterval = idleSeconds * 100;
  DWORD returned = 0;
  // The call is not overlapped, so it needs a place for the returned byte count even though
  // nothing reads it.
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0, &returned, nullptr, nullptr);
  // This option counts in seconds, unlike the keep-alive structure above: idle 60 gives 120.
  const DWORD retransmitSeconds = 2 * idleSeconds;
  setsockopt(s, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&retransmitSeconds), sizeof(retransmitSeconds));
}

int MakeDir(const std::string& path) { return MakeDirError(path) == 0 ? 0 : -1; }

// GetLastError is called within the same expression, while the temporary path still exists, so
// freeing its memory cannot disturb the error number. The null argument gives the folder the
// access rights it inherits from its parent.
int MakeDirError(const std::string& path) {
  return CreateDirectoryW(ToNativePath(path).c_str(), nullptr) ? 0 : static_cast<int>(GetLastError());
}

// The system also gives ERROR_ALREADY_EXISTS when a file has the name, so MakeDirs still confirms
// with IsDirectory. Other refusals, such as access denied on a level that is there, are not
// covered here; MakeDirs handles them with the same check.
bool AlreadyExists(int error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// Fails for a folder that has entries, which lets MakeDirs undo its own folders without touching
// anything that was put into them since.
bool RemoveDir(const std::string& path) { return RemoveDirectoryW(ToNativePath(path).c_str()) != 0; }

namespace {

// The system's message table may be missing or in another language: the
// texts of the errors files and folders meet are the library's own.
const NamedError kErrorNames[] = {
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "no such file"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND", "no such folder"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "access denied"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION", "another program uses it"},
    {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION", "another program has locked it"},
    {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT", "the medium is write-protected"},
    {ERROR_NOT_READY, "ERROR_NOT_READY", "the device is not ready"},
    {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL", "the disk is full"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL", "the disk is full"},
    {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS", "it exists already"},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS", "it exists already"},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME", "the name is not valid"},
    {ERROR_BAD_NETPATH, "ERROR_BAD_NETPATH", "the network path was not found"},
    {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE", "file name too long"},
    {ERROR_DIRECTORY, "ERROR_DIRECTORY", "it is not a folder"},
    {ERROR_CANT_RESOLVE_FILENAME, "ERROR_CANT_RESOLVE_FILENAME", "too many links"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", "too many open files"},
};

}  // namespace

// Takes a GetLastError number, for instance 112, which reads "the disk is full (ERROR_DISK_FULL
// 112)". Numbers without a row read "system error " and the number.
std::string FileErrorText(int error) {
  return NamedErrorText(std::begin(kErrorNames), std::end(kErrorNames), error, "system error ");
}

// Needs a single query, whose attributes describe the entry itself and not a link's target.
std::string CheckOwnFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(ToNativePath(path).c_str());
  // This test has to come first: the failure value has all bits set and would otherwise pass for a
  // reparse point.
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileErrorText(static_cast<int>(GetLastError()));
  // Tested before the folder bit, because a junction or a folder link carries both attributes and
  // would pass as an ordinary folder.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return "it is a link (reparse point), which the log never follows";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "it is not a folder";
  return std::string();
}

// Calls GetFullPathNameW directly instead of ToNativePath, so the result has no "\\?\" prefix and
// can be shown or passed to the other functions here, which add the prefix themselves.
std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  const std::wstring wide = Widen(path);
  std::wstring full(kLongestPath, L'\0');
  const DWORD n = GetFullPathNameW(wide.c_str(), kLongestPath, &full[0], nullptr);
  // On failure, or when the result does not fit, the caller gets the path as it was given, which
  // may still be relative.
  if (n == 0 || n >= kLongestPath) return path;
  return Narrow(full.data(), n);
}

bool DiskSpace(const std::string& path, std::uint64_t& available, std::uint64_t& total) {
  ULARGE_INTEGER forCaller{}, size{}, free{};
  // The system fills three numbers. The third, the free space of the whole volume, is not passed
  // on because a quota may allow the caller less. On failure both outputs keep their old values.
  if (!GetDiskFreeSpaceExW(ToNativePath(path).c_str(), &forCaller, &size, &free)) return false;
  available = forCaller.QuadPart;  // within the caller's quota
  total = size.QuadPart;
  return true;
}

// True means only that there is nothing to report: a missing file is still missing afterwards, and
// the later open has to create it.
bool CreatePrivateFile(const NativePath& /*path*/) { return true; }

bool GetEnv(const char* name, std::string& value) {
  const std::wstring wideName = Widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty variable also returns 0, and the call need not reset the last error on success.
    // Clearing it first keeps an old ERROR_ENVVAR_NOT_FOUND from making an empty variable look
    // unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    // When the value fits, n is its length without the terminating zero and so is smaller than the
    // buffer; n is 0 for an empty variable.
    if (n < buffer.size()) {
      value = Narrow(buffer.data(), n);
      return true;
    }
    // A value of 300 units returns 301 on the first pass; the second pass has room for 301,
    // returns 300 and ends the loop. If the variable grows between two passes, the loop simply
    // goes round again.
    buffer.resize(n);  // n counts the terminating zero then
  }
}

// Text can be tested byte by byte although it is UTF-8: the bytes of a multi-byte character are
// all 0x80 or above, so none of them can look like a separator.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A junction or folder link has the directory attribute itself and counts as a folder here, while
// CheckOwnFolder refuses it.
bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(ToNativePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ExecutablePath(std::string& path) {
  // A result that fills the buffer may have been cut: try a larger one.
  for (DWORD size = 1024; size <= kLongestPath; size *= 2) {
    std::vector<wchar_t> buffer(size, L'\0');
    // A null module handle means the program's executable, not the library this code is in. A path
    // that is too long is cut and returns the buffer's size, so only n < size proves that it is
    // complete.
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return false;
    if (n < size) {
      path = Narrow(buffer.data(), n);
      return true;
    }
  }
  // Reached when even the last size tried, 32768, was filled. The caller's path is unchanged then,
  // as it is after the failure above.
  return false;
}

// The environment's value, which the system sets from the known folder
// FOLDERID_LocalAppData for every process; asking the shell instead would
// load shell32 with the library.
bool UserStateDir(std::string& dir) {
  std::string value;
  // An empty value counts as missing, since a path built on it would have no folder to start from.
  if (!GetEnv("LOCALAPPDATA", value) || value.empty()) return false;
  dir = value;
  return true;
}

int SetListenerAddressUse(std::uintptr_t socket) {
  const BOOL on = TRUE;
  // Takes effect only if set before bind. Winsock reports errors through WSAGetLastError, not
  // errno, and ErrorText knows those numbers.
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) == 0) {
    return 0;
  }
  return WSAGetLastError();
}

int OpenSocket(SocketType type, SocketFamily family, std::uintptr_t& socket) {
  const int domain = family == SocketFamily::kIPv6 ? AF_INET6 : AF_INET;
  const int kind = type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
  const int protocol = type == SocketType::kStream ? IPPROTO_TCP : IPPROTO_UDP;
  // The overlapped flag is what allows the socket to be used with a completion port. Winsock must
  // have been started in the process beforehand, otherwise the call fails with WSANOTINITIALISED.
  const SOCKET s = WSASocketW(domain, kind, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // SOCKET is unsigned, so failure is recognised by this value and not by a test for less than
  // zero. The output parameter is not touched then.
  if (s == INVALID_SOCKET) return WSAGetLastError();
  socket = static_cast<std::uintptr_t>(s);
  return 0;
}

int AcceptConnection(std::uintptr_t listener, std::uintptr_t& peer) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  // The second argument selects the flag to change and the third gives its new value, so only
  // inheritance is switched off. The result is not checked: the connection is handed over either
  // way.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  peer = static_cast<std::uintptr_t>(s);
  return 0;
}

// A socket is closed with closesocket; CloseHandle would bypass Winsock's own clean-up.
void CloseSocket(std::uintptr_t socket) { closesocket(static_cast<SOCKET>(socket)); }

// WSAENOBUFS is included because Windows can report exhausted socket resources that way, whereas
// the POSIX version leaves ENOBUFS out.
bool IsOutOfDescriptors(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

// Sockets are kernel objects without a per-process count to run into.
std::size_t DescriptorLimit() { return 0; }

// Here 0 means "not known". A caller must not take it as a count, nor compare it with
// DescriptorLimit, which is 0 as well.
std::size_t OpenDescriptors() { return 0; }

namespace {

// The errors that the socket calls, AcceptEx and the completion port can
// give: Windows Sockets codes, and the Win32 codes that overlapped socket
// operations complete with.
const NamedError kKnownErrors[] = {
    {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", "too many open files"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "access denied"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY", "out of memory"},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", "not supported"},
    {ERROR_UNEXP_NET_ERR, "ERROR_UNEXP_NET_ERR", "unexpected network error"},
    {ERROR_NETNAME_DELETED, "ERROR_NETNAME_DELETED", "connection ended by the peer"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT", "timed out"},
    {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED", "operation aborted"},
    {ERROR_CONNECTION_REFUSED, "ERROR_CONNECTION_REFUSED", "connection refused"},
    {ERROR_PORT_UNREACHABLE, "ERROR_PORT_UNREACHABLE", "port unreachable"},
    {ERROR_CONNECTION_ABORTED, "ERROR_CONNECTION_ABORTED", "connection aborted"},
    {ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES", "insufficient system resources"},
    {WSAEINTR, "WSAEINTR", "interrupted system call"},
    {WSAEBADF, "WSAEBADF", "bad file descriptor"},
    {WSAEACCES, "WSAEACCES", "permission denied"},
    {WSAEFAULT, "WSAEFAULT", "bad address"},
    {WSAEINVAL, "WSAEINVAL", "invalid argument"},
    {WSAEMFILE, "WSAEMFILE", "too many open sockets"},
    {WSAEWOULDBLOCK, "WSAEWOULDBLOCK", "operation would block"},
    {WSAEINPROGRESS, "WSAEINPROGRESS", "operation in progress"},
    {WSAEALREADY, "WSAEALREADY", "operation already in progress"},
    {WSAENOTSOCK, "WSAENOTSOCK", "not a socket"},
    {WSAEDESTADDRREQ, "WSAEDESTADDRREQ", "destination address required"},
    {WSAEMSGSIZE, "WSAEMSGSIZE", "message too long"},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE", "wrong protocol type for socket"},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT", "protocol option not available"},
    {WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT", "protocol not supported"},
    {WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT", "socket type not supported"},
    {WSAEOPNOTSUPP, "WSAEOPNOTSUPP", "operation not supported"},
    {WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT", "protocol family not supported"},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT", "address family not supported"},
    {WSAEADDRINUSE, "WSAEADDRINUSE", "address already in use"},
    {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL", "address not available"},
    {WSAENETDOWN, "WSAENETDOWN", "network is down"},
    {WSAENETUNREACH, "WSAENETUNREACH", "network unreachable"},
    {WSAENETRESET, "WSAENETRESET", "connection reset by the network"},
    {WSAECONNABORTED, "WSAECONNABORTED", "connection aborted"},
    {WSAECONNRESET, "WSAECONNRESET", "connection reset by peer"},
    {WSAENOBUFS, "WSAENOBUFS", "no buffer space available"},
    {WSAEISCONN, "WSAEISCONN", "socket is already connected"},
    {WSAENOTCONN, "WSAENOTCONN", "socket is not connected"},
    {WSAESHUTDOWN, "WSAESHUTDOWN", "socket is shut down"},
    {WSAETIMEDOUT, "WSAETIMEDOUT", "timed out"},
    {WSAECONNREFUSED, "WSAECONNREFUSED", "connection refused"},
    {WSAEHOSTDOWN, "WSAEHOSTDOWN", "host is down"},
    {WSAEHOSTUNREACH, "WSAEHOSTUNREACH", "host unreachable"},
    {WSAEPROCLIM, "WSAEPROCLIM", "too many processes use Windows Sockets"},
    {WSASYSNOTREADY, "WSASYSNOTREADY", "network subsystem not ready"},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED", "Windows Sockets version not supported"},
    {WSANOTINITIALISED, "WSANOTINITIALISED", "Windows Sockets not initialised"},
    {WSAEPROVIDERFAILEDINIT, "WSAEPROVIDERFAILEDINIT", "socket provider failed to initialise"},
};

}  // namespace

// One table can serve both families of numbers because Windows Sockets codes start at 10000, above
// the Win32 codes listed. An overlapped operation that ends with 64 therefore reads "connection
// ended by the peer (ERROR_NETNAME_DELETED 64)".
std::string ErrorText(int error) {
  return NamedErrorText(std::begin(kKnownErrors), std::end(kKnownErrors), error, "error ");
}

}  // namespace platform
}  // namespace NetServer
