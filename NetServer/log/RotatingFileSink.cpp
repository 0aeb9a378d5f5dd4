#include "NetServer/log/RotatingFileSink.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "NetServer/platform/ModuleState.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

constexpr std::size_t RotatingFileSink::kFileBuffer;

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

// How soon a file that failed is tried again, at the latest.
constexpr std::chrono::seconds kRetryAfter{60};

std::size_t LineEnds(const char* text, std::size_t size) {
  return static_cast<std::size_t>(std::count(text, text + size, '\n'));
}

}  // namespace

RotatingFileSink::RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles)
    : path(path), baseName(platform::ToNativePath(path)), maxSize(maxSize), maxFiles(maxFiles), rotateAbove(maxSize) {
  Open(false, spdlog::log_clock::now());  // a restart on the same day appends
}

// At process exit (Windows) the worker the system ended may hold the lock,
// perhaps in the middle of a write: the gathered lines are left then.
RotatingFileSink::~RotatingFileSink() {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (ModuleState::LockForTeardown(lock)) WriteOut(spdlog::log_clock::now());
}

bool RotatingFileSink::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isOpen;
}

// The folders are made again on every attempt: the reason the file could
// not be opened may have been a missing one. The folder of the dated
// folders is checked before anything is made inside it.
std::string RotatingFileSink::CheckAndOpen(bool truncate) {
  const std::string dated = FolderOf(path);
  const std::string root = FolderOf(dated);
  std::string reason;
  if (!root.empty() && !platform::MakeDirs(root, reason)) return reason;
  if (!root.empty() && !(reason = platform::CheckOwnFolder(root)).empty()) {
    return "the log folder " + root + " is refused: " + reason;
  }
  if (!platform::MakeDirs(dated, reason)) return reason;
  if (!(reason = platform::CheckOwnFolder(dated)).empty()) return "the folder " + dated + " is refused: " + reason;
  return file.Open(baseName, truncate);
}

bool RotatingFileSink::Open(bool truncate, spdlog::log_clock::time_point now) {
  const std::string reason = CheckAndOpen(truncate);
  if (!reason.empty()) {
    Fail(reason, now);
    return false;
  }
  currentSize = static_cast<std::size_t>(file.Size());
  isOpen = true;
  retryAt = spdlog::log_clock::time_point();
  if (failing) rotateAbove = maxSize;
  return true;
}

void RotatingFileSink::Fail(const std::string& reason, spdlog::log_clock::time_point now) {
  file.Close();
  if (!failing) {
    std::fprintf(stderr, "NetServer: cannot write the log file %s (%s); running without it, trying again in a minute\n",
                 path.c_str(), reason.c_str());
  }
  failing = true;
  isOpen = false;
  lostSinceAttempt = 0;
  retryAt = now + kRetryAfter;
}

void RotatingFileSink::Lose(std::size_t size) {
  ++lostLines;
  lostSinceAttempt += size;
}

void RotatingFileSink::AddLostNote(const spdlog::details::log_msg& msg) {
  char text[96];
  const int size = std::snprintf(text, sizeof text, "Log file was not writable: %llu lines lost",
                                 static_cast<unsigned long long>(lostLines));
  const spdlog::details::log_msg note(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::warn,
                                      spdlog::string_view_t(text, static_cast<std::size_t>(size)));
  spdlog::memory_buf_t line;
  formatter_->format(note, line);
  gathered.insert(0, line.data(), line.size());
  currentSize += line.size();
  noteBytes = line.size();
  notedLines = lostLines;
}

void RotatingFileSink::WriteOut(spdlog::log_clock::time_point now) {
  if (gathered.empty() || !isOpen) return;
  std::string reason;
  const std::size_t written = file.Write(gathered.data(), gathered.size(), reason);
  const bool cutShort = written < gathered.size();
  std::size_t kept = written;
  if (cutShort) {
    // Whole lines only: the torn end of the last one is cut off again.
    const char* const start = gathered.data();
    while (kept > 0 && start[kept - 1] != '\n') --kept;
    const std::uint64_t end = file.Position();
    if (kept < written && end >= written - kept) file.Truncate(end - (written - kept));
    std::size_t unwritten = LineEnds(start + kept, gathered.size() - kept);
    if (noteBytes > kept) --unwritten;  // the note itself is no lost line
    lostLines += unwritten;
    currentSize -= gathered.size() - kept;
  }
  if (noteBytes > 0 && kept >= noteBytes) lostLines -= notedLines;
  noteBytes = 0;
  notedLines = 0;
  if (gathered.capacity() > 4 * kFileBuffer) {
    std::string().swap(gathered);  // after a very long line
  } else {
    gathered.clear();
  }
  if (cutShort) {
    Fail(reason, now);
    return;
  }
  if (failing) {
    std::fprintf(stderr, "NetServer: writing the log file %s again\n", path.c_str());
    failing = false;
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!isOpen && (lostSinceAttempt + line.size() > maxSize || msg.time >= retryAt) && Open(false, msg.time) &&
      lostLines > 0) {
    AddLostNote(msg);
  }
  if (isOpen && currentSize > 0 && currentSize + line.size() > rotateAbove) {
    WriteOut(msg.time);
    if (isOpen && Rotate(msg.time)) {
      currentSize = 0;
      rotateAbove = maxSize;
    } else if (isOpen) {
      // Not on every line: a failed attempt costs a look at every numbered file.
      rotateAbove = currentSize + std::max<std::size_t>(maxSize / 10, 1);
    }
  }
  if (!isOpen) {
    Lose(line.size());
    return;
  }
  gathered.append(line.data(), line.size());
  currentSize += line.size();
  if (gathered.size() >= kFileBuffer) WriteOut(msg.time);
}

void RotatingFileSink::flush_() { WriteOut(spdlog::log_clock::now()); }

bool RotatingFileSink::Rotate(spdlog::log_clock::time_point now) {
  file.Close();
  isOpen = false;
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
