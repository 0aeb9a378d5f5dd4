#include "NetServer/log/RotatingFileSink.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cstdio>

#include "NetServer/platform/Platform.h"

namespace NetServer {

namespace {

// <name>.log for 0, <name>.<index>.log otherwise.
spdlog::filename_t NumberedName(const spdlog::filename_t& baseName, std::size_t index) {
  return spdlog::sinks::rotating_file_sink_mt::calc_filename(baseName, index);
}

std::string FolderOf(const std::string& path) {
  std::size_t cut = path.size();
  while (cut > 0 && !platform::IsSeparator(path[cut - 1])) --cut;
  return path.substr(0, cut > 0 ? cut - 1 : 0);
}

// The first local midnight after `now`.
spdlog::log_clock::time_point NextMidnight(spdlog::log_clock::time_point now) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::tm local{};
  if (!platform::LocalTime(seconds, local)) return now + std::chrono::hours(24);
  const int intoDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return now + std::chrono::seconds(24 * 3600 - intoDay);
}

// Lines reach the file in large writes: a batch is flushed as a whole at
// its end anyway, and each write call costs the file system far more than
// its bytes do.
constexpr std::size_t kFileBuffer = 256 * 1024;

spdlog::file_event_handlers LargeWrites() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
    std::setvbuf(stream, nullptr, _IOFBF, kFileBuffer);  // before any write; a failure keeps the default
  };
  return handlers;
}

}  // namespace

RotatingFileSink::RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles)
    : path(path),
      baseName(platform::ToNativePath(path)),
      maxSize(maxSize),
      maxFiles(maxFiles),
      rotateAbove(maxSize),
      file(LargeWrites()) {
  Open(false, spdlog::log_clock::now());  // a restart on the same day appends
}

bool RotatingFileSink::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isOpen;
}

// The folders are made again on every attempt: the reason the file could
// not be opened may have been a missing one.
bool RotatingFileSink::Open(bool truncate, spdlog::log_clock::time_point now) {
  const bool wasClosedByFailure = lostLines > 0 || retryAt != spdlog::log_clock::time_point();
  try {
    platform::MakeDirs(FolderOf(path));
    platform::CreatePrivateFile(baseName);
    file.open(baseName, truncate);
    currentSize = file.size();
    isOpen = true;
  } catch (const spdlog::spdlog_ex& e) {
    file.close();
    if (!wasClosedByFailure) {
      std::fprintf(stderr,
                   "NetServer: cannot write the log file %s (%s); running without it, trying again at the next "
                   "rotation or day\n",
                   path.c_str(), e.what());
    }
    isOpen = false;
    lostSinceAttempt = 0;
    retryAt = NextMidnight(now);
    return false;
  }
  if (wasClosedByFailure) {
    std::fprintf(stderr, "NetServer: writing the log file %s again\n", path.c_str());
    rotateAbove = maxSize;
  }
  retryAt = spdlog::log_clock::time_point();
  return true;
}

void RotatingFileSink::Lose(std::size_t size) {
  ++lostLines;
  lostSinceAttempt += size;
}

void RotatingFileSink::WriteLostNote(const spdlog::details::log_msg& msg) {
  char text[96];
  const int size = std::snprintf(text, sizeof text, "Log file was not writable: %llu lines lost",
                                 static_cast<unsigned long long>(lostLines));
  const spdlog::details::log_msg note(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::warn,
                                      spdlog::string_view_t(text, static_cast<std::size_t>(size)));
  spdlog::memory_buf_t line;
  formatter_->format(note, line);
  file.write(line);
  currentSize += line.size();
  lostLines = 0;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!isOpen && (lostSinceAttempt + line.size() > maxSize || msg.time >= retryAt) && Open(false, msg.time) &&
      lostLines > 0) {
    WriteLostNote(msg);
  }
  if (isOpen && currentSize > 0 && currentSize + line.size() > rotateAbove) {
    file.flush();
    if (Rotate(msg.time)) {
      currentSize = 0;
      rotateAbove = maxSize;
    } else {
      // Not on every line: a failed attempt costs a look at every numbered file.
      rotateAbove = currentSize + std::max<std::size_t>(maxSize / 10, 1);
    }
  }
  if (!isOpen) {
    Lose(line.size());
    return;
  }
  file.write(line);
  currentSize += line.size();
}

void RotatingFileSink::flush_() {
  if (isOpen) file.flush();
}

bool RotatingFileSink::Rotate(spdlog::log_clock::time_point now) {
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
  // the current file was not moved, go on appending to it. Either may fail
  // to open; the lines then wait for the next attempt.
  return Open(moved, now) && moved;
}

}  // namespace NetServer
