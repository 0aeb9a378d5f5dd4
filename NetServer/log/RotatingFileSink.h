// The size-rotated log file: <name>.log is the newest, then <name>.1.log,
// <name>.2.log, ... ever older, at most `maxFiles` numbered files. A file
// is rotated before a line would take it past `maxSize` bytes (a single
// longer line makes a file of its own).
//
// A file that cannot be renamed (on Windows: another program has it open
// without delete sharing) stops the rotation where it failed; the current
// file then stays open and lines go on being appended to it, and the
// rotation is tried again once a tenth of `maxSize` more has been written.
// Nothing already written is truncated away.
//
// Lines reach the file whole or not at all: they are gathered in memory and
// written in large pieces that end at a line end (at the end of each batch,
// see Log, and whenever kFileBuffer bytes wait). A write the system cuts
// short (a full disk) is cut back to its last whole line.
//
// A file that cannot be opened or written (a folder that may not be
// written, a plain file where a folder should be, a full disk) or that is
// refused (see Open) never stops the caller: the sink says so once on
// standard error and counts the lines it cannot write. It tries again a
// minute later, and sooner once `maxSize` bytes of lines went unwritten
// (the next rotation); when a write works again it writes
//   [...] [<name>] [warning] Log file was not writable: N lines lost
// first, and says on standard error that it writes again.
//
// The log is never redirected: the file is opened without following a link
// and is not inherited by child processes (platform::AppendFile), and the
// folder of the dated folders and the dated folder itself must be the
// process's own (platform::CheckOwnFolder). On POSIX systems new folders
// get mode 0750 and new files 0640.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "NetServer/platform/AppendFile.h"

namespace NetServer {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` (UTF-8 on Windows, of any length) for appending, creating
  // the missing folders and the file. Never throws for the file. Any thread.
  RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles);

  // Writes the lines still gathered. The thread that holds the last
  // reference.
  ~RotatingFileSink() override;

  // Whether the current file is open. Thread safe.
  bool IsOpen();

 protected:
  // Both run under the sink's mutex (base_sink takes it).
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Lines wait in memory until this many bytes are gathered, or the batch
  // ends: each write call costs the file system far more than its bytes.
  static constexpr std::size_t kFileBuffer = 256 * 1024;

  bool Open(bool truncate, spdlog::log_clock::time_point now);
  std::string CheckAndOpen(bool truncate);
  void Fail(const std::string& reason, spdlog::log_clock::time_point now);
  void Lose(std::size_t size);
  void AddLostNote(const spdlog::details::log_msg& msg);
  // Writes the gathered lines; a shortfall costs the lines not wholly
  // written, and the file, until the next attempt.
  void WriteOut(spdlog::log_clock::time_point now);
  // Moves every file up one number and starts an empty current file. On a
  // failed rename it stops there and reopens the current file for
  // appending; returns whether the rotation was complete.
  bool Rotate(spdlog::log_clock::time_point now);

  const std::string path;  // for folders and messages
  const spdlog::filename_t baseName;
  const std::size_t maxSize;
  const std::size_t maxFiles;
  std::size_t currentSize = 0;  // the file's bytes, gathered ones included
  std::size_t rotateAbove;      // a line that takes the file past this rotates it first
  platform::AppendFile file;
  std::string gathered;  // whole lines not yet written
  // The lost-lines note at the start of `gathered`: its bytes (0: none) and
  // the count it reports.
  std::size_t noteBytes = 0;
  std::uint64_t notedLines = 0;
  bool isOpen = false;
  // Set when a failure was reported on standard error, until a write works.
  bool failing = false;
  // Lines not written and not yet reported in a written note, bytes lost
  // since the last attempt to open the file, and when to try again.
  std::uint64_t lostLines = 0;
  std::size_t lostSinceAttempt = 0;
  spdlog::log_clock::time_point retryAt;
};

}  // namespace NetServer
