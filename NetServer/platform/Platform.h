// Small platform layer: the few operating-system services the library needs,
// with the real call on Windows and the POSIX equivalent elsewhere
// (Platform_win32.cpp and Platform_posix.cpp; the build picks one).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace NetServer {
namespace platform {

// Calendar time in whole seconds since 1970-01-01 00:00 UTC, 64 bits wide on
// every target (also on 32-bit Windows). Thread safe.
std::int64_t Time64();

// Converts calendar seconds to local broken-down time. Thread safe (no shared
// static buffer). Returns false when the time cannot be represented.
bool LocalTime(std::int64_t seconds, std::tm& out);

// Wall-clock time as a count of 100-nanosecond ticks since 1970-01-01 UTC.
// Thread safe.
std::uint64_t Ticks100ns();

// Turns on TCP keep-alive for the connected socket `handle` (a native
// socket handle) with bounded timings: 60 s idle, 10 s between probes, 5
// probes where the count can be set. Failures are ignored. Thread safe.
void EnableKeepAlive(std::uintptr_t handle);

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

// "" when `path` is a folder the library may write its log into, else why
// not. POSIX systems: a folder (or a link of this user to one) that belongs
// to this user and that neither its group nor others may write. Windows: a
// folder that is not a reparse point (link or junction). Thread safe.
std::string CheckOwnFolder(const std::string& path);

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

// Sets how a TCP socket that is to listen shares its address, before it is
// bound; `socket` is its native handle. Windows: exclusive use
// (SO_EXCLUSIVEADDRUSE): no other socket can bind the same address and port
// while it is open (address reuse there would let another program bind it
// too and take its connections). Elsewhere address reuse (SO_REUSEADDR),
// which lets a new listener bind over connections left in TIME_WAIT and
// never lets in a second one. Returns 0, or the system's error number.
// Thread safe.
int SetListenerAddressUse(std::uintptr_t socket);

}  // namespace platform
}  // namespace NetServer
