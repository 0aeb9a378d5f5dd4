// POSIX implementations of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

// time_t is 64 bits on every POSIX target this library supports.
static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits wide");

// time(nullptr) returns the clock's value instead of storing it, and the static_assert above
// ensures that the cast loses nothing.
std::int64_t Time64() { return static_cast<std::int64_t>(::time(nullptr)); }

// The result goes into the caller's own tm, so threads do not share a buffer as they would with
// localtime. A null return, for instance for a year too large for tm_year, becomes false.
bool LocalTime(std::int64_t seconds, std::tm& out) {
  const time_t t = static_cast<time_t>(seconds);
  return ::localtime_r(&t, &out) != nullptr;
}

bool UtcTime(std::int64_t seconds, std::tm& out) {
  const time_t t = static_cast<time_t>(seconds);
  return ::gmtime_r(&t, &out) != nullptr;
}

// Probes every fifth of the idle time (at least 1 s), so that they end
// about `idle` after the first. With TCP_USER_TIMEOUT set, Linux ends the
// connection at the first unanswered probe past that timeout instead of
// counting probes, and ends one with unacknowledged data (or a closed
// window) once it has waited that long.
void EnableKeepAlive(std::uintptr_t handle, std::chrono::seconds idle) {
  // The handle travels as an unsigned integer so that both platforms can share one signature; here
  // it is simply the descriptor.
  const int fd = static_cast<int>(handle);
  const int on = 1;
  // Clamped as long long before the narrowing, so a zero, negative or huge idle cannot wrap: 0
  // becomes 1 and 100000 becomes 16383.
  const int idleSeconds =
      static_cast<int>(std::min<long long>(std::max<long long>(idle.count(), 1), kMaxKeepAliveIdle));
  // For idle 60 this gives 12 s and the count below gives 5, so the probes span 60 s more. For
  // idle 1 the division yields 0, and the max lifts it to 1, which also keeps the next line from
  // dividing by zero.
  const int interval = std::max(1, idleSeconds / 5);
  // Derived from the rounded interval, not fixed at 5, so that short times still add up: idle 9
  // has interval 1 and therefore needs 9 probes.
  const int count = std::max(1, idleSeconds / interval);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
#if defined(TCP_USER_TIMEOUT)
  // This option counts milliseconds while the three above count seconds. Idle 60 gives 120000, and
  // the largest idle gives 32766000, which fits an unsigned int.
  const unsigned int timeoutMs = 2u * static_cast<unsigned int>(idleSeconds) * 1000u;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof(timeoutMs));
#endif
}

NativePath ToNativePath(const std::string& path) { return path; }

// The log holds message bodies: no access for others.
int MakeDir(const std::string& path) { return MakeDirError(path) == 0 ? 0 : -1; }

// mkdir reports only -1, so errno is read at once, before another call can replace it. Mode 0750
// lets the owner do everything and the group list and enter.
int MakeDirError(const std::string& path) { return ::mkdir(path.c_str(), 0750) == 0 ? 0 : errno; }

// EEXIST also comes back when a plain file has that name, so it does not prove that a folder is
// there. MakeDirs therefore ends with an IsDirectory check of the whole path.
bool AlreadyExists(int error) { return error == EEXIST; }

// rmdir refuses a folder that has entries, so when MakeDirs undoes its work it cannot delete
// something that was put into a new folder meanwhile.
bool RemoveDir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

namespace {

// Errors of file and folder calls, searched from the top by NamedErrorText. Order matters only if
// a number appears twice: the first row wins. The socket errors have a table of their own further
// down, with partly different wording.
const NamedError kErrorNames[] = {
    {EACCES, "EACCES", "permission denied"},
    {EPERM, "EPERM", "operation not permitted"},
    {ENOENT, "ENOENT", "no such file or folder"},
    {ENOTDIR, "ENOTDIR", "a part of the path is not a folder"},
    {EISDIR, "EISDIR", "it is a folder"},
    {EEXIST, "EEXIST", "it exists already"},
    {ENOSPC, "ENOSPC", "no space left on the device"},
    {EDQUOT, "EDQUOT", "disk quota exceeded"},
    {EFBIG, "EFBIG", "file too large"},
    {ENAMETOOLONG, "ENAMETOOLONG", "file name too long"},
    {ELOOP, "ELOOP", "too many symbolic links"},
    {EROFS, "EROFS", "read-only file system"},
    {EIO, "EIO", "input/output error"},
    {EMFILE, "EMFILE", "too many open files in the process"},
    {ENFILE, "ENFILE", "too many open files in the system"},
    {ENXIO, "ENXIO", "no such device or address"},
    {ENOMEM, "ENOMEM", "out of memory"},
};

}  // namespace

// A number without a row still gives a usable text: 0 reads "system error 0".
std::string FileErrorText(int error) {
  return NamedErrorText(std::begin(kErrorNames), std::end(kErrorNames), error, "system error ");
}

// The checks run from the path's own entry to what it leads to, and the first one that fails
// supplies the reason. An empty result means that all passed.
std::string CheckOwnFolder(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, where stat would already have followed it and hidden who owns
  // the link.
  if (::lstat(path.c_str(), &st) != 0) return FileErrorText(errno);
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid())
      return "it is a symbolic link of another user (uid " + std::to_string(st.st_uid) + ")";
    // Overwrites st with the link's target, so the type, owner and mode checks below judge the
    // real folder. A dangling link ends here with ENOENT.
    if (::stat(path.c_str(), &st) != 0) return FileErrorText(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // Either write bit is enough to refuse: 0755 passes, 0775 and 0757 do not. The text shows four
  // octal digits, including the sticky and set-id bits, so 01777 appears as "1777".
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its group or others may write it (mode ") + mode + ")";
  }
  return std::string();
}

std::string AbsolutePath(const std::string& path) {
  // Only the first character decides. Parts such as ".." are not resolved, here or in the joined
  // result.
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too short, so it doubles from 4096 until the folder fits. Any other
  // error, such as a working directory that was deleted, gives the path back still relative.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return path;
    buffer.resize(buffer.size() * 2);
  }
  std::string dir = buffer.data();
  // At the root getcwd already yields "/", so "logs" becomes "/logs" and not "//logs".
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + path;
}

bool CreatePrivateFile(const NativePath& path) {
  // Without O_EXCL an existing file is simply opened, and without O_TRUNC it keeps its content;
  // the mode counts only for a new file. An existing file that this process may not write gives
  // false.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool DiskSpace(const std::string& path, std::uint64_t& available, std::uint64_t& total) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return false;
  // f_bavail: what an unprivileged writer may still use.
  available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // The block counts are in units of f_frsize. The cast comes before the multiplication, so the
  // product is computed in 64 bits even where the fields are narrower.
  total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  return true;
}

bool GetEnv(const char* name, std::string& value) {
  const char* found = std::getenv(name);
  if (found == nullptr) return false;
  // Copied at once, because the pointer from getenv may go stale when the environment changes. A
  // variable that is set but empty gives true with an empty value, which UserStateDir tests for.
  value = found;
  return true;
}

// A backslash is an ordinary file name character here, so MakeDirs treats "a\b" as one folder.
bool IsSeparator(char c) { return c == '/'; }

bool IsDirectory(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as one. The mode is read only after stat has
  // succeeded and filled st.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ExecutablePath(std::string& path) {
  std::vector<char> buffer(4096, '\0');
  // readlink writes no terminating zero, so the path is built from the returned length. When it
  // fails, its errno is the number GetModuleDir prints.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return false;
  path.assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

bool UserStateDir(std::string& dir) {
  std::string value;
  // A relative value is ignored like an unset one, and HOME is tried next.
  if (GetEnv("XDG_STATE_HOME", value) && !value.empty() && value[0] == '/') {
    dir = value;
    return true;
  }
  // A home of "/home/user" gives "/home/user/.local/state". The caller's string is assigned only
  // once a value has passed the checks.
  if (!GetEnv("HOME", value) || value.empty() || value[0] != '/') return false;
  dir = value + "/.local/state";
  return true;
}

int SetListenerAddressUse(std::uintptr_t socket) {
  const int on = 1;
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

int OpenSocket(SocketType type, SocketFamily family, std::uintptr_t& socket) {
  const int domain = family == SocketFamily::kIPv6 ? AF_INET6 : AF_INET;
  const int kind = type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
  // The flag makes the socket close-on-exec in the same call; setting it afterwards would leave a
  // gap in which another thread's fork and exec could pass it on. The "::" is needed because the
  // parameter named socket hides the function.
  const int fd = ::socket(domain, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  socket = static_cast<std::uintptr_t>(fd);
  return 0;
}

int AcceptConnection(std::uintptr_t listener, std::uintptr_t& peer) {
  // The peer's address is not asked for. On Linux the new socket does not take over the listener's
  // non-blocking mode, so it starts out blocking. EINTR and ECONNABORTED go back to the caller
  // without a retry.
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno;
  peer = static_cast<std::uintptr_t>(fd);
  return 0;
}

// Call it once per socket: the number may be reused immediately, and a second close could hit a
// descriptor that another thread has just received.
void CloseSocket(std::uintptr_t socket) { ::close(static_cast<int>(socket)); }

// EMFILE is the process's own limit, ENFILE the whole system's. Shortage of memory (ENOMEM,
// ENOBUFS) does not count here.
bool IsOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

std::size_t DescriptorLimit() {
  rlimit limit{};
  // An unlimited setting and a failed query both give 0, so a caller must read 0 as "no known
  // limit", not as "no descriptors allowed".
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The walk's own descriptor is not counted.
std::size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With descriptors 0 to 3 open, opendir adds a fifth entry and the result is 4. The test keeps
  // the unsigned count from wrapping below zero.
  return count > 0 ? count - 1 : 0;
}

namespace {

// The errors that socket, accept, bind, listen, setsockopt, send and the
// I/O context's own calls can give. EWOULDBLOCK and EOPNOTSUPP are listed
// under their other name where the two are the same number.
const NamedError kKnownErrors[] = {
    {EPERM, "EPERM", "operation not permitted"},
    {EINTR, "EINTR", "interrupted system call"},
    {EBADF, "EBADF", "bad file descriptor"},
    {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, "EWOULDBLOCK", "operation would block"},
#endif
    {ENOMEM, "ENOMEM", "out of memory"},
    {EACCES, "EACCES", "permission denied"},
    {EFAULT, "EFAULT", "bad address"},
    {EINVAL, "EINVAL", "invalid argument"},
    {ENFILE, "ENFILE", "too many open files in the system"},
    {EMFILE, "EMFILE", "too many open files in the process"},
    {ENOSPC, "ENOSPC", "no space left on device"},
    {EPIPE, "EPIPE", "broken pipe"},
    {ENOTSOCK, "ENOTSOCK", "not a socket"},
    {EDESTADDRREQ, "EDESTADDRREQ", "destination address required"},
    {EMSGSIZE, "EMSGSIZE", "message too long"},
    {EPROTOTYPE, "EPROTOTYPE", "wrong protocol type for socket"},
    {ENOPROTOOPT, "ENOPROTOOPT", "protocol option not available"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT", "protocol not supported"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT", "socket type not supported"},
    {EOPNOTSUPP, "EOPNOTSUPP", "operation not supported"},
#if ENOTSUP != EOPNOTSUPP
    {ENOTSUP, "ENOTSUP", "operation not supported"},
#endif
    {EPFNOSUPPORT, "EPFNOSUPPORT", "protocol family not supported"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "address family not supported"},
    {EADDRINUSE, "EADDRINUSE", "address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "address not available"},
    {ENETDOWN, "ENETDOWN", "network is down"},
    {ENETUNREACH, "ENETUNREACH", "network unreachable"},
    {ENETRESET, "ENETRESET", "connection reset by the network"},
    {ECONNABORTED, "ECONNABORTED", "connection aborted"},
    {ECONNRESET, "ECONNRESET", "connection reset by peer"},
    {ENOBUFS, "ENOBUFS", "no buffer space available"},
    {EISCONN, "EISCONN", "socket is already connected"},
    {ENOTCONN, "ENOTCONN", "socket is not connected"},
    {ESHUTDOWN, "ESHUTDOWN", "socket is shut down"},
    {ETIMEDOUT, "ETIMEDOUT", "timed out"},
    {ECONNREFUSED, "ECONNREFUSED", "connection refused"},
    {EHOSTDOWN, "EHOSTDOWN", "host is down"},
    {EHOSTUNREACH, "EHOSTUNREACH", "host unreachable"},
    {EALREADY, "EALREADY", "operation already in progress"},
    {EINPROGRESS, "EINPROGRESS", "operation in progress"},
    {EPROTO, "EPROTO", "protocol error"},
#if defined(ENONET)
    {ENONET, "ENONET", "machine is not on the network"},
#endif
    {ENOSYS, "ENOSYS", "function not implemented"},
};

}  // namespace

// Looks only in the socket table, so a file error without a row there, such as EROFS, comes out as
// "error " and its number; FileErrorText is the one for files.
std::string ErrorText(int error) {
  return NamedErrorText(std::begin(kKnownErrors), std::end(kKnownErrors), error, "error ");
}

}  // namespace platform
}  // namespace NetServer
