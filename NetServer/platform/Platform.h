// Small platform layer: the few operating-system services the library needs,
// with the real call on Windows and the POSIX equivalent elsewhere
// (Platform_win32.cpp and Platform_posix.cpp; the build picks one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>

namespace NetServer {
namespace platform {

// Calendar time in whole seconds since 1970-01-01 00:00 UTC, 64 bits wide on
// every target (also on 32-bit Windows). Thread safe.
std::int64_t Time64();

// Converts calendar seconds to local broken-down time. Thread safe (no shared
// static buffer). Returns false when the time cannot be represented.
bool LocalTime(std::int64_t seconds, std::tm& out);

// The same in UTC. Thread safe.
bool UtcTime(std::int64_t seconds, std::tm& out);

// Wall-clock time as a count of 100-nanosecond ticks since 1970-01-01 UTC.
// Thread safe.
std::uint64_t Ticks100ns();

// Bounds how long the connected socket `handle` (a native socket handle)
// outlives a peer that has vanished: keep-alive probes begin after `idle`
// of silence and end within about `idle` more, and data that stays
// unacknowledged ends the connection after 2 x `idle` (Linux
// TCP_USER_TIMEOUT, Windows TCP_MAXRT), so either way the connection ends
// about 2 x `idle` after the peer's last sign of life. On Linux the same
// bound also ends a connection whose peer keeps its receive window closed
// while data waits for it. `idle` is taken as 1 s to kMaxKeepAliveIdle. A
// setting the system refuses is skipped; nothing is reported. Thread safe.
void EnableKeepAlive(std::uintptr_t handle, std::chrono::seconds idle);

// The longest idle time EnableKeepAlive sets, in seconds: twice it still
// fits the system's fields (Linux takes at most 32767 s).
constexpr long long kMaxKeepAliveIdle = 16383;

// A path in the form the operating system's file calls take: on Windows
// UTF-16 with backslashes, and the "\\?\" prefix on absolute paths so that
// they may be longer than MAX_PATH; elsewhere the bytes as they are. The
// file logger's dependency takes the same type for its file names.
#if defined(_WIN32)
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// `path` (UTF-8 on Windows, '/' or '\\' as separators) as a NativePath.
// Thread safe.
NativePath ToNativePath(const std::string& path);

// Creates one directory level, on POSIX systems with mode 0750 (the umask
// may narrow it). Returns 0 on success, -1 otherwise (also when it already
// exists), like the runtime's _mkdir. Thread safe.
int MakeDir(const std::string& path);

// Creates `path` as an empty file when it does not exist, on POSIX systems
// with mode 0640 (the umask may narrow it), so that a file the library
// opens afterwards is not readable by everyone. An existing file is left as
// it is. On Windows it does nothing: new files take the folder's inherited
// access. Returns false when the file could not be created. Thread safe.
bool CreatePrivateFile(const NativePath& path);

// The value of the environment variable `name` (UTF-8 on Windows). False,
// with `value` unchanged, when it is not set. Thread safe as long as no
// thread changes the environment meanwhile.
bool GetEnv(const char* name, std::string& value);

// Creates every missing directory of `path`, parents first. Separators may
// be '/' or, on Windows, '\\'. Returns true when the directory exists
// afterwards. Thread safe.
bool MakeDirs(const std::string& path);

// The same, and on failure `reason` says which folder could not be made and
// why (FileErrorText), and the folders this call created are removed again.
// Thread safe.
bool MakeDirs(const std::string& path, std::string& reason);

// Creates one directory level like MakeDir; returns 0, or the system's
// error number (AlreadyExists tells the one for an existing path). Thread
// safe.
int MakeDirError(const std::string& path);
bool AlreadyExists(int error);

// Removes the empty directory `path`; true on success. Thread safe.
bool RemoveDir(const std::string& path);

// Why a file or folder call failed, from the system's error number (errno,
// or GetLastError on Windows): a short English text and the error's name
// and number, e.g. "no space left on the device (ENOSPC 28)", the same
// whatever the system's language. Thread safe.
std::string FileErrorText(int error);

// One error of a table of the system's error numbers, for FileErrorText and
// ErrorText.
struct NamedError {
  int number;
  const char* name;  // the system's constant, like "EADDRINUSE"
  const char* text;  // in the library's words
};

// "text (NAME number)" for the entry of [begin, end) with `error`'s number,
// else `unknown` followed by the number.
std::string NamedErrorText(const NamedError* begin, const NamedError* end, int error, const char* unknown);

// "" when `path` is a folder the library may write its log into, else why
// not. POSIX systems: a folder (or a link of this user to one) that belongs
// to this user and that neither its group nor others may write. Windows: a
// folder that is not a reparse point (link or junction). Thread safe.
std::string CheckOwnFolder(const std::string& path);

// The bytes this process may still write on the file system that holds the
// folder `path` (UTF-8 on Windows), and its size. False when the system
// cannot tell (no such folder). Thread safe.
bool DiskSpace(const std::string& path, std::uint64_t& available, std::uint64_t& total);

// `path` made absolute against the current working directory (UTF-8 on
// Windows); an absolute or empty path as it is. Thread safe as long as no
// thread changes the working directory meanwhile.
std::string AbsolutePath(const std::string& path);

// Full path of the running program's executable file (the host, not this
// library), UTF-8 on Windows whatever the code page, and of any length the
// system allows. Returns false when the platform cannot tell.
bool ExecutablePath(std::string& path);

// True for a path separator: '/' and, on Windows, '\\'. Thread safe.
bool IsSeparator(char c);

// True when `path` names an existing directory. Thread safe.
bool IsDirectory(const std::string& path);

// Directory of the host executable: the text before the last path separator
// of ExecutablePath(). On failure returns false and leaves `dir` unchanged.
bool GetModuleDir(std::string& dir);

// The user's folder for the state a program keeps (UTF-8 on Windows):
// POSIX systems $XDG_STATE_HOME when it is an absolute path, else
// $HOME/.local/state; Windows %LOCALAPPDATA%. It need not exist yet. False,
// with `dir` unchanged, when none can be told. Thread safe as long as no
// thread changes the environment meanwhile.
bool UserStateDir(std::string& dir);

// Sets how a TCP socket that is to listen shares its address, before it is
// bound; `socket` is its native handle. Windows: exclusive use
// (SO_EXCLUSIVEADDRUSE): no other socket can bind the same address and port
// while it is open (address reuse there would let another program bind it
// too and take its connections). Elsewhere address reuse (SO_REUSEADDR),
// which lets a new listener bind over connections left in TIME_WAIT and
// never lets in a second one. Returns 0, or the system's error number.
// Thread safe.
int SetListenerAddressUse(std::uintptr_t socket);

// The sockets the library opens.
enum class SocketType { kStream, kDatagram };
enum class SocketFamily { kIPv4, kIPv6 };

// Opens a socket of `type` and `family` (IPv4 or IPv6) that no child
// process inherits, from the moment it exists: on Windows an overlapped
// socket made with WSA_FLAG_NO_HANDLE_INHERIT, elsewhere one made with
// SOCK_CLOEXEC. Returns 0 with the native handle in `socket`, or the
// system's error number. Thread safe.
int OpenSocket(SocketType type, SocketFamily family, std::uintptr_t& socket);

// Takes one waiting connection off the listening socket `listener`, which
// must be in non-blocking mode, as a socket that no child process inherits.
// POSIX: accept4 with SOCK_CLOEXEC, so at no moment. Windows: accept, then
// HANDLE_FLAG_INHERIT cleared at once; accept has no way to make the socket
// non-inheritable from the start, so a process that another thread creates
// with inheritance between the two calls may still receive it. Returns 0
// with the native handle in `peer`, or the system's error number (EAGAIN or
// WSAEWOULDBLOCK when none waits). Thread safe.
int AcceptConnection(std::uintptr_t listener, std::uintptr_t& peer);

// True when `error` (as AcceptConnection or an accept completion gives it)
// says that the process or the system has no descriptor or socket left for
// a new connection: EMFILE or ENFILE on POSIX systems; WSAEMFILE or
// WSAENOBUFS on Windows. Thread safe.
bool IsOutOfDescriptors(int error);

// The number of descriptors the process may have open (the soft
// RLIMIT_NOFILE), or 0 where sockets are not bound by such a limit
// (Windows). Thread safe.
std::size_t DescriptorLimit();

// The number of descriptors the process has open now (on Linux the entries
// of /proc/self/fd, a walk of a few microseconds per hundred entries), or 0
// where it cannot be told. Thread safe.
std::size_t OpenDescriptors();

// Closes a socket of OpenSocket or AcceptConnection that nothing else owns.
// Errors are ignored. Thread safe.
void CloseSocket(std::uintptr_t socket);

// The system's error number `error` (errno on POSIX systems; a Windows
// Sockets or Win32 error code on Windows) in fixed English words with its
// symbolic name and number, for instance "address already in use
// (EADDRINUSE 98)" or "address already in use (WSAEADDRINUSE 10048)";
// "error N" for a number outside the table of errors that the library's
// socket and system calls can give. ASCII (so also UTF-8) on every target,
// independent of the language and code page of the system and of its
// message tables. Thread safe.
std::string ErrorText(int error);

// An error category whose messages are ErrorText: a std::system_error made
// with it and a step name reads "bind: address already in use (EADDRINUSE
// 98)". Its values are the system's error numbers as ErrorText takes them.
// Thread safe.
const std::error_category& ErrorCategory();

}  // namespace platform
}  // namespace NetServer
