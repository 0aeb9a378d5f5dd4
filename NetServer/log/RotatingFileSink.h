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
// A file that cannot be opened (a folder that may not be written, a plain
// file where a folder should be) never stops the caller: the sink says so
// once on standard error and counts the lines it cannot write. It tries
// again at the next rotation (once `maxSize` bytes of lines went unwritten)
// and at the next local midnight; when the file opens, it writes
//   [...] [<name>] [warning] Log file was not writable: N lines lost
// first, and says on standard error that it writes again.
//
// On POSIX systems new folders get mode 0750 and new files 0640.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace NetServer {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` (UTF-8 on Windows, of any length) for appending, creating
  // the missing folders and the file. Never throws for the file. Any thread.
  RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles);

  // Whether the current file is open. Thread safe.
  bool IsOpen();

 protected:
  // Both run under the sink's mutex (base_sink takes it).
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool Open(bool truncate, spdlog::log_clock::time_point now);
  void Lose(std::size_t size);
  void WriteLostNote(const spdlog::details::log_msg& msg);
  // Moves every file up one number and starts an empty current file. On a
  // failed rename it stops there and reopens the current file for
  // appending; returns whether the rotation was complete.
  bool Rotate(spdlog::log_clock::time_point now);

  const std::string path;  // for folders and messages
  const spdlog::filename_t baseName;
  const std::size_t maxSize;
  const std::size_t maxFiles;
  std::size_t currentSize = 0;
  std::size_t rotateAbove;  // a line that takes the file past this rotates it first
  spdlog::details::file_helper file;
  bool isOpen = false;
  // While the file is closed: lines and bytes not written since it closed,
  // bytes since the last attempt to open it, and the next midnight.
  std::uint64_t lostLines = 0;
  std::size_t lostSinceAttempt = 0;
  spdlog::log_clock::time_point retryAt;
};

}  // namespace NetServer
