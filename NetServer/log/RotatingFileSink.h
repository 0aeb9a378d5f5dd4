// The size-rotated log file: <name>.log is the newest, then <name>.1.log,
// <name>.2.log, ... ever older, at most `maxFiles` numbered files. A file
// is rotated before a line would take it past `maxSize` bytes (a single
// longer line makes a file of its own).
//
// The files are renamed while the current one stays open. A file that
// cannot be renamed (on Windows: another program has it open without
// delete sharing; a folder mounted read-only) stops the rotation where it
// failed; lines go on being appended to the open file, and the rotation is
// tried again once a tenth of `maxSize` more has been written. Nothing
// already written is truncated away.
//
// Lines reach the file whole or not at all: they are formatted straight
// into one buffer and written in large pieces that end at a line end (one
// write at the end of each batch, see Log, and whenever kFileBuffer bytes
// wait). A write the system cuts short (a full disk) is cut back to its
// last whole line. A file opened for appending whose last line has no line
// end (a process killed inside a write) gets one first.
//
// A file that cannot be opened or written (a folder that may not be
// written, a plain file where a folder should be, a full disk) or that is
// refused (see Open) never stops the caller: the sink says so once on
// standard error and counts the lines it cannot write. It tries again with
// the first line a second later, then after 2, 4, ... seconds, at most a
// minute, while it keeps failing (one attempt, not one per line), sooner
// once `maxSize` bytes of lines went unwritten, and at once on Retry (the
// server's stop) and at the end; when a write works again it writes
//   [...] [<name>] [warning] Log file was not writable: N lines lost
// first, and says on standard error that it writes again.
//
// At a write, at most once a second (FileCheck), the open file is compared
// with the file at the path. One removed (its folder too) or moved away is
// replaced by a new file at the path, folders made again, and standard
// error says so once; for a removed one the lines written since the last
// check are counted as lost, and the new file starts with
//   [...] [<name>] [warning] Log file was removed: N lines lost
//
// Below the free space `keepFree` leaves on the file system (DiskFloor)
// the sink stops writing and counts the lines it drops, as above, and once
// there is space again it writes the same note first. Its own oldest
// numbered files may be removed to stay above the floor.
//
// The log is never redirected: the file is opened without following a link
// and is not inherited by child processes (platform::AppendFile), and the
// folder of the dated folders and the dated folder itself must be the
// process's own (platform::CheckOwnFolder). On POSIX systems new folders
// get mode 0750 and new files 0640.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "NetServer/log/FileCheck.h"
#include "NetServer/log/DiskFloor.h"
#include "NetServer/log/LineFormat.h"
#include "NetServer/log/TextBuffer.h"
#include "NetServer/platform/AppendFile.h"
#include "NetServer/platform/Mutex.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

class LineBatch;

class RotatingFileSink final {
 public:
  using Clock = std::chrono::system_clock;

  // Opens `path` (UTF-8 on Windows, of any length) for appending, creating
  // the missing folders and the file, for the lines of the logger `name`
  // with times on `clock`. Never throws for the file. Any thread.
  RotatingFileSink(const std::string& path, const std::string& name, std::size_t maxSize, std::size_t maxFiles,
                   const DiskFloor::Rule& keepFree = DiskFloor::Rule::Off(), LineClock clock = LineClock::kLocal);

  // Writes the lines still gathered. The thread that destroys the owner.
  ~RotatingFileSink();

  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Formats the line of every message in `lines` whose level is within
  // 1..5 and at least `minLevel` (see LineFormat), in order, and gathers
  // it, rotating and writing as described above. The log's worker (or the
  // thread that took its place at process exit).
  void Add(const LineBatch& lines, int minLevel) NETSERVER_EXCLUDES(mutex);

  // Writes the lines gathered so far: the end of a batch. A file that
  // failed is tried again here too once its time has come. Same thread.
  void Flush() NETSERVER_EXCLUDES(mutex);

  // Tries a file that failed again at once, and writes the lost-lines note
  // when it opens: the server's stop. Same thread.
  void Retry() NETSERVER_EXCLUDES(mutex);

  // Every line not written so far, for whatever reason (a full disk, a file
  // that cannot be opened, a removed file). Thread safe.
  std::uint64_t LostLines() const { return lostTotal.load(std::memory_order_relaxed); }

 private:
  // Lines wait in memory until this many bytes are gathered, or the batch
  // ends: each write call costs the file system far more than its bytes.
  static constexpr std::size_t kFileBuffer = 256 * 1024;

  // Gathers the line formatted at the end of `gathered`, from `start` on.
  void TakeLineLocked(std::size_t start, Clock::time_point time) NETSERVER_REQUIRES(mutex);
  bool OpenLocked(bool truncate, Clock::time_point now) NETSERVER_REQUIRES(mutex);
  std::string CheckAndOpenLocked(bool truncate) NETSERVER_REQUIRES(mutex);
  void FailLocked(const std::string& reason, Clock::time_point now) NETSERVER_REQUIRES(mutex);
  void AddLostNoteLocked(Clock::time_point time) NETSERVER_REQUIRES(mutex);
  void LoseLocked(std::uint64_t lines, const char* why) NETSERVER_REQUIRES(mutex);
  // Opens a file that is not open, with the note first when lines were lost.
  void AttemptLocked(Clock::time_point now) NETSERVER_REQUIRES(mutex);
  // Before a write: false when the file was removed or moved and could not
  // be made again (the gathered lines are then lost).
  bool CheckPlaceLocked(Clock::time_point now) NETSERVER_REQUIRES(mutex);
  // Writes the gathered lines; a shortfall costs the lines not wholly
  // written, and the file, until the next attempt.
  void WriteOutLocked(Clock::time_point now) NETSERVER_REQUIRES(mutex);
  // Moves every file up one number and starts an empty current file. On a
  // failed rename it stops there, the current file still open; returns
  // whether the rotation was complete.
  bool RotateLocked(Clock::time_point now) NETSERVER_REQUIRES(mutex);
  // Whether the floor lets the line at `start` be written. Where that
  // changes, the lines before it are written first, and on resuming the
  // lost-lines note goes before it; `start` follows the line.
  bool FloorAllowsLocked(std::size_t& start, std::size_t lineSize, Clock::time_point time) NETSERVER_REQUIRES(mutex);
  // Removes the highest numbered file there is; false when none could be.
  bool RemoveOldest() const;

  const std::string path;  // for folders and messages
  const platform::NativePath baseName;
  const std::size_t maxSize;
  const std::size_t maxFiles;
  // Taken by every call. Only the log's worker calls, so it is never
  // waited for, except at process exit (Windows): a worker that the system
  // ended inside a write may have left it held (see the destructor).
  Mutex mutex;
  LineFormat format NETSERVER_GUARDED_BY(mutex);
  std::size_t currentSize NETSERVER_GUARDED_BY(mutex) = 0;  // the file's bytes, gathered ones included
  // A line that takes the file past this rotates it first.
  std::size_t rotateAbove NETSERVER_GUARDED_BY(mutex);
  platform::AppendFile file NETSERVER_GUARDED_BY(mutex);
  TextBuffer gathered NETSERVER_GUARDED_BY(mutex);  // whole lines not yet written
  // The lost-lines note at the start of `gathered`: its bytes (0: none) and
  // the count it reports.
  std::size_t noteBytes NETSERVER_GUARDED_BY(mutex) = 0;
  std::uint64_t notedLines NETSERVER_GUARDED_BY(mutex) = 0;
  bool isOpen NETSERVER_GUARDED_BY(mutex) = false;
  // Set when a failure was reported on standard error, until a write works.
  bool failing NETSERVER_GUARDED_BY(mutex) = false;
  // Lines not written and not yet reported in a written note, bytes lost
  // since the last attempt to open the file, and when to try again.
  std::uint64_t lostLines NETSERVER_GUARDED_BY(mutex) = 0;
  std::size_t lostSinceAttempt NETSERVER_GUARDED_BY(mutex) = 0;
  Clock::time_point retryAt NETSERVER_GUARDED_BY(mutex);
  Clock::duration retryDelay NETSERVER_GUARDED_BY(mutex);                // the next wait after a failure
  const char* lostWhy NETSERVER_GUARDED_BY(mutex) = "was not writable";  // the note's words
  FileCheck check NETSERVER_GUARDED_BY(mutex);
  std::atomic<std::uint64_t> lostTotal{0};
  DiskFloor diskFloor NETSERVER_GUARDED_BY(mutex);
};

}  // namespace NetServer
