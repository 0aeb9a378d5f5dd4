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
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <mutex>

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens the current file for appending, creating it if needed. Throws
  // spdlog::spdlog_ex when it cannot be opened.
  RotatingFileSink(const spdlog::filename_t& baseName, std::size_t maxSize, std::size_t maxFiles);

 protected:
  // Both run under the sink's mutex (base_sink takes it).
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Moves every file up one number and starts an empty current file. On a
  // failed rename it stops there and reopens the current file for
  // appending; returns whether the rotation was complete.
  bool Rotate();

  const spdlog::filename_t baseName;
  const std::size_t maxSize;
  const std::size_t maxFiles;
  std::size_t currentSize = 0;
  std::size_t rotateAbove;  // a line that takes the file past this rotates it first
  spdlog::details::file_helper file;
};
