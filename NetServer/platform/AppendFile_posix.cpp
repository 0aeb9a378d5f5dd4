// POSIX implementation of AppendFile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "NetServer/platform/AppendFile.h"

namespace NetServer {
namespace platform {

const bool AppendFile::kRenamedWhileOpen = true;

AppendFile::~AppendFile() { Close(); }

std::string AppendFile::Open(const NativePath& path, bool truncate) {
  Close();
  // O_NOFOLLOW: a symbolic link in the file's place fails (ELOOP) instead of
  // redirecting the log. O_NONBLOCK: a FIFO planted there cannot hold the
  // open; it is refused below like anything but a regular file.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0640);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return "it is a symbolic link, which the log never follows";
    return FileErrorText(error);
  }
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = FileErrorText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (truncate && ::ftruncate(fd, 0) != 0) refusal = FileErrorText(errno);
  }
  if (!refusal.empty()) {
    ::close(fd);
    return refusal;
  }
  handle = fd;
  return std::string();
}

bool AppendFile::IsOpen() const { return handle >= 0; }

std::size_t AppendFile::Write(const char* data, std::size_t size, std::string& reason) {
  std::size_t done = 0;
  while (done < size) {
    // May take only part: if 60 of 100 bytes go, done is 60 and the next pass sends 40 from data +
    // 60.
    const ssize_t n = ::write(static_cast<int>(handle), data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A return of 0 sets no errno, so it is reported as a full disk.
      reason = FileErrorText(n < 0 ? errno : ENOSPC);
      break;
    }
  }
  return done;
}

std::uint64_t AppendFile::Position() const {
  // O_APPEND moves the offset to the end at each write; before the first write it is 0.
  const off_t at = ::lseek(static_cast<int>(handle), 0, SEEK_CUR);
  return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

std::uint64_t AppendFile::Size() const {
  struct stat st {};
  return handle >= 0 && ::fstat(static_cast<int>(handle), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool AppendFile::Truncate(std::uint64_t size) {
  // The offset stays put, but O_APPEND sends the next write to the new end.
  return ::ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) == 0;
}

bool AppendFile::EndsWithLineEnd(std::uint64_t size) const {
  char last = '\n';
  if (handle < 0 || size == 0) return true;
  return ::pread(static_cast<int>(handle), &last, 1, static_cast<off_t>(size - 1)) != 1 || last == '\n';
}

AppendFile::Place AppendFile::PlaceAgainst(const NativePath& path) const {
  struct stat open {};
  if (handle < 0 || ::fstat(static_cast<int>(handle), &open) != 0) return Place::kAtPath;
  if (open.st_nlink == 0) return Place::kRemoved;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR ? Place::kMoved : Place::kAtPath;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino ? Place::kAtPath : Place::kMoved;
}

void AppendFile::Close() {
  if (handle < 0) return;
  ::close(static_cast<int>(handle));
  // Lets a second Close do nothing; the number may by then belong to another open file.
  handle = -1;
}

}  // namespace platform
}  // namespace NetServer
