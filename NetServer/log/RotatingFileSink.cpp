#include "NetServer/log/RotatingFileSink.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "NetServer/log/LineBatch.h"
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

// How soon a file that failed is tried again: first after kRetryFirst,
// then after twice the previous wait, at most kRetryAfter.
constexpr std::chrono::seconds kRetryFirst{1};
constexpr std::chrono::seconds kRetryAfter{60};

// memchr from line end to line end: lines are long and the system's
// memchr scans many bytes per step, where a count goes byte by byte.
std::size_t LineEnds(const char* text, std::size_t size) {
  std::size_t ends = 0;
  const char* const end = text + size;
  for (const char* at = text; at < end; ++ends) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    at = static_cast<const char*>(found) + 1;
  }
  return ends;
}

}  // namespace

RotatingFileSink::RotatingFileSink(const std::string& path, const std::string& name, std::size_t maxSize,
                                   std::size_t maxFiles, const DiskFloor::Rule& keepFree, LineClock clock)
    : path(path),
      baseName(platform::ToNativePath(path)),
      maxSize(maxSize),
      maxFiles(maxFiles),
      format(name, clock),
      rotateAbove(maxSize),
      retryDelay(kRetryFirst),
      diskFloor(FolderOf(path), keepFree, [this] { return RemoveOldest(); }) {
  MutexLock lock(mutex);
  OpenLocked(false, Clock::now());  // a restart on the same day appends
}

// At process exit (Windows) the worker the system ended may hold the lock,
// perhaps in the middle of a write: the gathered lines are left then.
RotatingFileSink::~RotatingFileSink() {
  if (!ModuleState::LockForTeardown(mutex)) return;
  const Clock::time_point now = Clock::now();
  AttemptLocked(now);
  WriteOutLocked(now);
  mutex.unlock();
}

void RotatingFileSink::Add(const LineBatch& lines, int minLevel) {
  MutexLock lock(mutex);
  lines.ForEach([&](int level, Clock::time_point time, const char* text, std::size_t size)
                    NETSERVER_NO_THREAD_SAFETY_ANALYSIS {  // runs inside this call, under the lock
                      if (level < 1 || level > 5 || level < minLevel) return;
                      const std::size_t start = gathered.size();
                      format.Append(gathered, time, level, text, size);
                      TakeLineLocked(start, time);
                    });
}

void RotatingFileSink::Flush() {
  MutexLock lock(mutex);
  const Clock::time_point now = Clock::now();
  if (now >= retryAt) AttemptLocked(now);
  WriteOutLocked(now);
}

void RotatingFileSink::Retry() {
  MutexLock lock(mutex);
  const Clock::time_point now = Clock::now();
  AttemptLocked(now);
  WriteOutLocked(now);
}

void RotatingFileSink::AttemptLocked(Clock::time_point now) {
  if (!isOpen && OpenLocked(false, now) && lostLines > 0) AddLostNoteLocked(now);
}

void RotatingFileSink::LoseLocked(std::uint64_t lines, const char* why) {
  if (lostLines == 0) lostWhy = why;
  lostLines += lines;
  lostTotal.fetch_add(lines, std::memory_order_relaxed);
}

// The folders are made again on every attempt: the reason the file could
// not be opened may have been a missing one. The folder of the dated
// folders is checked before anything is made inside it.
std::string RotatingFileSink::CheckAndOpenLocked(bool truncate) {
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

bool RotatingFileSink::OpenLocked(bool truncate, Clock::time_point now) {
  const std::string reason = CheckAndOpenLocked(truncate);
  if (!reason.empty()) {
    FailLocked(reason, now);
    return false;
  }
  currentSize = static_cast<std::size_t>(file.Size());
  if (!truncate && !file.EndsWithLineEnd(currentSize)) {
    // A line torn by a process killed inside a write: ended, so that the
    // first new line stands on its own.
    const char* const eol = spdlog::details::os::default_eol;
    std::string ignored;
    currentSize += file.Write(eol, std::strlen(eol), ignored);
  }
  isOpen = true;
  check.Opened(now);
  retryAt = Clock::time_point();
  if (failing) rotateAbove = maxSize;
  diskFloor.CheckNow(now);
  return true;
}

void RotatingFileSink::FailLocked(const std::string& reason, Clock::time_point now) {
  file.Close();
  if (!failing) {
    std::fprintf(stderr,
                 "NetServer: cannot write the log file %s (%s); running without it, trying again in a second, then "
                 "less often\n",
                 path.c_str(), reason.c_str());
  }
  failing = true;
  isOpen = false;
  lostSinceAttempt = 0;
  retryAt = now + retryDelay;
  retryDelay = std::min<Clock::duration>(2 * retryDelay, kRetryAfter);
}

// The note goes before the lines gathered since the file was opened again:
// only the line being taken, since nothing is gathered while it is shut.
void RotatingFileSink::AddLostNoteLocked(Clock::time_point time) {
  char text[96];
  const int size = std::snprintf(text, sizeof text, "Log file %s: %llu lines lost", lostWhy,
                                 static_cast<unsigned long long>(lostLines));
  std::string line;
  format.Append(line, time, spdlog::level::warn, text, static_cast<std::size_t>(size));
  gathered.insert(0, line);
  currentSize += line.size();
  noteBytes = line.size();
  notedLines = lostLines;
}

// A moved file still holds its lines; a removed one took those written
// since the last check with it. The gathered lines go to the new file,
// behind the note.
bool RotatingFileSink::CheckPlaceLocked(Clock::time_point now) {
  const platform::AppendFile::Place place = check.BeforeWrite(file, baseName, now);
  if (place == platform::AppendFile::Place::kAtPath) return true;
  const bool removed = place == platform::AppendFile::Place::kRemoved;
  if (removed) LoseLocked(check.LinesSinceCheck(), "was removed");
  std::fprintf(stderr, "NetServer: the log file %s was %s; writing a new one there\n", path.c_str(),
               removed ? "removed" : "moved away");
  if (noteBytes > 0) gathered.erase(0, noteBytes);
  noteBytes = 0;
  notedLines = 0;
  if (!OpenLocked(false, now)) {
    LoseLocked(LineEnds(gathered.data(), gathered.size()), "was not writable");
    gathered.clear();
    return false;
  }
  currentSize += gathered.size();
  if (lostLines > 0) AddLostNoteLocked(now);
  return true;
}

void RotatingFileSink::WriteOutLocked(Clock::time_point now) {
  if (gathered.empty() || !isOpen || !CheckPlaceLocked(now)) return;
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
    LoseLocked(unwritten, "was not writable");
    currentSize -= gathered.size() - kept;
  }
  const bool noteWritten = noteBytes > 0 && kept >= noteBytes;
  check.Wrote(LineEnds(gathered.data(), kept) - (noteWritten ? 1 : 0));
  if (noteWritten) lostLines -= notedLines;
  noteBytes = 0;
  notedLines = 0;
  if (gathered.capacity() > 4 * kFileBuffer) {
    gathered.Release();  // after a very long line
  } else {
    gathered.clear();
  }
  if (cutShort) {
    FailLocked(reason, now);
    return;
  }
  if (failing) {
    std::fprintf(stderr, "NetServer: writing the log file %s again\n", path.c_str());
    failing = false;
    retryDelay = kRetryFirst;
  }
}

// The line at the end of `gathered` from `start` on counts against the file
// as a whole; whatever is decided about it (rotating first, losing it) is
// decided on its full size.
void RotatingFileSink::TakeLineLocked(std::size_t start, Clock::time_point time) {
  const std::size_t lineSize = gathered.size() - start;
  if (!isOpen && (lostSinceAttempt + lineSize > maxSize || time >= retryAt) && OpenLocked(false, time) &&
      lostLines > 0) {
    AddLostNoteLocked(time);
    start += noteBytes;
  }
  if (isOpen && currentSize > 0 && currentSize + lineSize > rotateAbove) {
    // The lines before this one go into the file being rotated.
    const std::string line = gathered.substr(start);
    gathered.resize(start);
    WriteOutLocked(time);
    if (isOpen && RotateLocked(time)) {
      currentSize = 0;
      rotateAbove = maxSize;
    } else if (isOpen) {
      // Not on every line: a failed attempt costs a look at every numbered file.
      rotateAbove = currentSize + std::max<std::size_t>(maxSize / 10, 1);
    }
    start = gathered.size();
    gathered += line;
  }
  if (!isOpen || !FloorAllowsLocked(start, lineSize, time)) {
    gathered.resize(start);
    LoseLocked(1, "was not writable");
    lostSinceAttempt += lineSize;
    return;
  }
  currentSize += lineSize;
  if (gathered.size() >= kFileBuffer) WriteOutLocked(time);
}

bool RotatingFileSink::FloorAllowsLocked(std::size_t& start, std::size_t lineSize, Clock::time_point time) {
  const bool wasStopped = diskFloor.Stopped();
  const bool allows = diskFloor.Allows(lineSize, time);
  if (allows == !wasStopped) return allows;
  // Nothing is gathered while stopped, and the note must lead.
  const std::string line = gathered.substr(start);
  gathered.resize(start);
  WriteOutLocked(time);
  if (allows && isOpen && lostLines > 0) AddLostNoteLocked(time);
  start = gathered.size();
  gathered += line;
  return allows && isOpen;
}

bool RotatingFileSink::RemoveOldest() const {
  for (std::size_t i = maxFiles; i > 0; --i) {
    const spdlog::filename_t name = NumberedName(baseName, i);
    if (spdlog::details::os::path_exists(name)) return spdlog::details::os::remove(name) == 0;
  }
  return false;
}

bool RotatingFileSink::RotateLocked(Clock::time_point now) {
  diskFloor.CheckNow(now);  // the oldest files may go first
  if (!platform::AppendFile::kRenamedWhileOpen) {
    file.Close();
    isOpen = false;
  }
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
  // Complete: the current file is now number 1, start a new one, which may
  // fail to open (the lines then wait for the next attempt). Stopped: the
  // current file was not moved and stays open, or is opened again where it
  // was closed for the renames.
  if (moved) return OpenLocked(true, now);
  if (!isOpen) OpenLocked(false, now);
  return false;
}

}  // namespace NetServer
