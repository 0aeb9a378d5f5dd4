// A file opened for appending lines to, the log file's handle: never
// inherited by a child process, never opened through a symbolic link (or, on
// Windows, any reparse point), created with the library's mode (0640 on
// POSIX systems; on Windows the folder's inherited access), and only a
// regular file (of this user, on POSIX systems). Writes go to the end of
// the file also when another process appends to it. It is opened for
// reading too (only its last byte is read), and on Windows others may
// rename or delete it while it is open, as on POSIX systems.
//
// One thread at a time: the owner (the log file's sink, under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

class AppendFile {
 public:
  // Whether an open file may be renamed. Not on Windows: that needs delete
  // sharing, under which a removed file stays in its folder until closed,
  // and a removal of the folder around the open log never completes.
  static const bool kRenamedWhileOpen;

  AppendFile() = default;
  ~AppendFile();  // closes the file

  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` (creating it when missing), emptied when `truncate`, after
  // closing any file open before. Returns "" when open, otherwise why not
  // (the system's reason and error number, or a refusal: a link, not a
  // regular file, another user's file).
  std::string Open(const NativePath& path, bool truncate);

  bool IsOpen() const;

  // Appends the `size` bytes at `data`; returns how many reached the file,
  // the first ones (all, unless the system refused the rest: a full disk).
  // On a shortfall `reason` says why. Needs an open file.
  std::size_t Write(const char* data, std::size_t size, std::string& reason);

  // The offset just after the last byte this object wrote, which Write
  // leaves at the end of the file; 0 when it cannot tell.
  std::uint64_t Position() const;

  // The file's current size; 0 when it cannot tell.
  std::uint64_t Size() const;

  // Cuts the file to `size` bytes. True on success.
  bool Truncate(std::uint64_t size);

  // Whether the last byte of a file of `size` bytes is a line end ('\n');
  // true for an empty file and when it cannot tell.
  bool EndsWithLineEnd(std::uint64_t size) const;

  // Where the open file stands against the file at `path`: still there,
  // moved (another name, or another file at `path`, and the open one still
  // on the disk), or removed (no name left, or on Windows deleted while
  // open). One call on the open handle and one on the path.
  enum class Place { kAtPath, kMoved, kRemoved };
  Place PlaceAgainst(const NativePath& path) const;

  // Closes the file; nothing when none is open.
  void Close();

  // The system's handle (file descriptor or HANDLE); -1 when closed. For
  // tests of how the handle is made.
  std::intptr_t NativeHandle() const { return handle; }

 private:
  std::intptr_t handle = -1;
};

}  // namespace platform
}  // namespace NetServer
