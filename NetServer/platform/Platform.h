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

// CPU time (user and system) used so far by the whole process, in seconds.
// Thread safe.
double ProcessCpuSeconds();

// Creates one directory level. Returns 0 on success, -1 otherwise (also when
// it already exists), like the runtime's _mkdir. Thread safe.
int MakeDir(const std::string& path);

// Creates every missing directory of `path`, parents first. Separators may
// be '/' or, on Windows, '\\'. Returns true when the directory exists
// afterwards. Thread safe.
bool MakeDirs(const std::string& path);

// Full path of the running program's executable file (the host, not this
// library). Returns false when the platform cannot tell.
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
