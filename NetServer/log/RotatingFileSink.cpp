#include "NetServer/log/RotatingFileSink.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>

namespace {

// <name>.log for 0, <name>.<index>.log otherwise.
spdlog::filename_t NumberedName(const spdlog::filename_t& baseName, std::size_t index) {
  return spdlog::sinks::rotating_file_sink_mt::calc_filename(baseName, index);
}

}  // namespace

RotatingFileSink::RotatingFileSink(const spdlog::filename_t& baseName, std::size_t maxSize, std::size_t maxFiles)
    : baseName(baseName), maxSize(maxSize), maxFiles(maxFiles), rotateAbove(maxSize) {
  file.open(baseName, false);
  currentSize = file.size();  // a restart on the same day appends
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (currentSize > 0 && currentSize + line.size() > rotateAbove) {
    file.flush();
    if (Rotate()) {
      currentSize = 0;
      rotateAbove = maxSize;
    } else {
      // Not on every line: a failed attempt costs a look at every numbered file.
      rotateAbove = currentSize + std::max<std::size_t>(maxSize / 10, 1);
    }
  }
  file.write(line);
  currentSize += line.size();
}

void RotatingFileSink::flush_() { file.flush(); }

bool RotatingFileSink::Rotate() {
  file.close();
  bool moved = true;
  // Oldest first, so that every rename goes to a free name; the file
  // numbered maxFiles is the one that goes.
  for (std::size_t i = maxFiles; i > 0 && moved; --i) {
    const spdlog::filename_t from = NumberedName(baseName, i - 1);
    if (!spdlog::details::os::path_exists(from)) continue;
    const spdlog::filename_t to = NumberedName(baseName, i);
    spdlog::details::os::remove_if_exists(to);
    moved = spdlog::details::os::rename(from, to) == 0;
  }
  // Complete: the current file is now number 1, start a new one. Stopped:
  // the current file was not moved, go on appending to it.
  file.reopen(moved);
  return moved;
}
