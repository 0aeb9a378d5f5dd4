#include "NetServer/log/Log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "NetServer/log/LogEscape.h"
#include "NetServer/log/RotatingFileSink.h"
#include "NetServer/log/ThreadPool.h"
#include "NetServer/platform/ModuleState.h"
#include "NetServer/platform/Platform.h"

static_assert(std::is_same<spdlog::filename_t, NetServer::platform::NativePath>::value,
              "spdlog must take file names in the platform's native form");

namespace {

bool ValidLevel(int level) { return level >= logger::LOG_DEBUG && level <= logger::LOG_FATAL; }

std::string HostRoot() {
  std::string dir;
  NetServer::platform::GetModuleDir(dir);  // on failure the path starts at the root
  return Log::DefaultRoot(dir);
}

// The daily file, which the library itself never uses. Its sink throws when
// the file cannot be opened; the Log then writes nothing.
spdlog::sink_ptr DailySink(const std::string& file, NetServer::LineClock clock) {
  try {
    NetServer::platform::MakeDirs(file.substr(0, file.rfind('/')));
    auto sink =
        std::make_shared<spdlog::sinks::daily_file_sink_mt>(NetServer::platform::ToNativePath(file), 0, 0, false);
    if (clock == NetServer::LineClock::kUtc) {
      sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc));
    }
    return sink;
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "NetServer: running without the log file %s (%s)\n", file.c_str(), e.what());
    return nullptr;
  }
}

}  // namespace

constexpr std::size_t Log::kMaxFileSize;
constexpr std::size_t Log::kMaxFiles;
constexpr std::size_t Log::kDefaultBudget;
constexpr std::chrono::milliseconds Log::kWriteBehind;

Log::Log(const std::string& name, bool bySize) : Log(name, bySize, HostRoot(), kMaxFileSize) {}

Log::Log(const std::string& name, bool bySize, const std::string& root, std::size_t maxFileSize, std::size_t budget,
         NetServer::LineClock clock)
    : name(name),
      budget(budget),
      fullBatch(std::min(kFullBatch, budget / 4)),
      pool(std::make_shared<NetServer::ThreadPool>()) {
  // Lines are gathered and written once per batch: when the worker finds no
  // further batch waiting (or someone waits for the lines to be written). A
  // crash loses at most what was still queued.
  pool->SetAfterBatch([this] { FlushFile(); });
  Init(name, bySize, root, maxFileSize, clock);
}

Log::Log(const std::string& name, const std::string& root, std::size_t maxFileSize, std::size_t maxFiles,
         const NetServer::DiskFloor::Rule& keepFree, NetServer::LineClock clock)
    : name(name),
      budget(kDefaultBudget),
      fullBatch(std::min(kFullBatch, kDefaultBudget / 4)),
      pool(std::make_shared<NetServer::ThreadPool>()) {
  pool->SetAfterBatch([this] { FlushFile(); });
  Init(name, true, root.empty() ? HostRoot() : root, maxFileSize, clock, maxFiles, keepFree);
}

// spdlog's registry is never touched: the sinks are this object's alone.
Log::~Log() {
  // Drain here, while this Log is whole: the queued writes run on it.
  pool.reset();
}

void Log::Init(const std::string& loggerName, bool bySize, const std::string& root, std::size_t maxFileSize,
               NetServer::LineClock clock, std::size_t maxFiles, const NetServer::DiskFloor::Rule& keepFree) {
  std::tm today{};
  if (clock == NetServer::LineClock::kUtc) {
    NetServer::platform::UtcTime(NetServer::platform::Time64(), today);
  } else {
    NetServer::platform::LocalTime(NetServer::platform::Time64(), today);
  }
  const std::string file = FilePath(root, today, loggerName);
  // Neither is registered, so no name clash, and set_pattern, set_level and
  // drop_all of a host that uses spdlog itself do not reach them. The daily
  // sink keeps spdlog's default layout, the one LineFormat writes.
  if (bySize) {
    rotating = std::make_unique<NetServer::RotatingFileSink>(file, loggerName, maxFileSize, maxFiles, keepFree, clock);
  } else {
    daily = DailySink(file, clock);
  }
}

std::string Log::DefaultRoot(const std::string& moduleDir) { return moduleDir + "/Trade/log/vexmora_agent"; }

std::string Log::FilePath(const std::string& root, const std::tm& date, const std::string& loggerName) {
  std::tm day{};
  day.tm_year = date.tm_year;
  day.tm_mon = date.tm_mon;
  day.tm_mday = date.tm_mday;
  char digits[20] = "";
  std::strftime(digits, sizeof digits, "%Y%m%d", &day);
  return root + "/agent_" + digits + "/" + loggerName + ".log";
}

NetServer::ThreadPool& Log::Pool() { return *pool; }

void Log::SetLevel(LogLevelType newLevel) {
  if (ValidLevel(newLevel)) fileLevel.store(newLevel, std::memory_order_relaxed);
}

// Each caller reads the clock under the lock, so the times in the file
// never go back from one line to the next (unless the system clock does).

void Log::Output(LogLevelType msgLevel, const std::string& text) {
  After after;
  {
    NetServer::MutexLock lock(lineMutex);
    const Clock::time_point now = Clock::now();
    if (!FitsLocked(text.size())) return;
    if (droppedSinceNote > 0) AddDroppedNoteLocked(now);
    pending.Add(msgLevel, now, text.data(), text.size(), budget);
    after = AfterAddLocked();
  }
  Follow(after);
}

void Log::Printf(LogLevelType msgLevel, const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return;
  After after;
  {
    NetServer::MutexLock lock(lineMutex);
    const Clock::time_point now = Clock::now();
    // Formatted where it stays, at the end of the batch. That pass also
    // measures; it works on a copy of `args`, since formatting consumes them,
    // and a line longer than the room there is formatted again from `args`.
    char* text = pending.Tail(kLineRoom, budget);
    const std::size_t room = pending.TailRoom();
    va_list first;
    va_copy(first, args);
    const int count = std::vsnprintf(text, room, format, first);
    va_end(first);
    const std::size_t size = count > 0 ? static_cast<std::size_t>(count) : 0;  // an error gives an empty text
    if (!FitsLocked(size)) return;
    if (size >= room) {
      text = pending.Tail(size, budget);
      std::vsnprintf(text, size + 1, format, args);
    }
    after = CommitTailLocked(msgLevel, now, text, size);
  }
  Follow(after);
}

void Log::OutputParts(LogLevelType msgLevel, const std::string_view* parts, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += parts[i].size();
  After after;
  {
    NetServer::MutexLock lock(lineMutex);
    const Clock::time_point now = Clock::now();
    if (!FitsLocked(size)) return;
    char* const text = pending.Tail(size, budget);
    char* at = text;
    for (std::size_t i = 0; i < count; ++i) {
      if (parts[i].empty()) continue;
      std::memcpy(at, parts[i].data(), parts[i].size());
      at += parts[i].size();
    }
    after = CommitTailLocked(msgLevel, now, text, size);
  }
  Follow(after);
}

// Adds the `size` bytes written at the batch's tail as one message, behind
// the dropped-lines note when one is due; returns AfterAddLocked's answer.
Log::After Log::CommitTailLocked(LogLevelType msgLevel, Clock::time_point time, const char* text, std::size_t size) {
  if (droppedSinceNote > 0) {
    // The note goes first, and adding it may move the batch's buffer.
    const std::string moved(text, size);
    AddDroppedNoteLocked(time);
    pending.Add(msgLevel, time, moved.data(), size, budget);
  } else {
    pending.Commit(msgLevel, time, size, budget);
  }
  return AfterAddLocked();
}

// Whether a message of `size` text bytes fits the budget now; one that does
// not is counted as dropped.
bool Log::FitsLocked(std::size_t size) {
  const std::size_t waiting = pending.Bytes() + writingBytes;
  if (size <= NetServer::LineBatch::kMaxText &&
      NetServer::LineBatch::Cost(size) <= budget - std::min(budget, waiting)) {
    return true;
  }
  ++droppedSinceNote;
  ++droppedTotal;
  return false;
}

// After a message joined the batch: what the caller must do once it has
// let the lock go (Follow). It queues the task that takes the batch when
// none is queued; it asks for that task at once when the batch has filled.
Log::After Log::AfterAddLocked() {
  peakBytes = std::max(peakBytes, pending.Bytes() + writingBytes);
  if (batchQueued && postsUnderway.load(std::memory_order_acquire) == 0) {
    if (hurried || pending.Bytes() < fullBatch) return After::kNothing;
    hurried = true;
    return After::kHurry;
  }
  batchQueued = true;
  postsUnderway.fetch_add(1, std::memory_order_relaxed);
  return After::kPost;
}

// Outside the lock, so that waking the worker (a system call when it
// sleeps) holds up no other caller, and the lock is never taken inside the
// pool's. The batch's task waits kWriteBehind for more lines, so the worker
// is woken about once per batch, not once per line.
void Log::Follow(After after) {
  if (after == After::kHurry) {
    pool->Hurry();
  } else if (after == After::kPost) {
    pool->EnqueueAfter(kWriteBehind, [this] { WriteBatch(); });
    postsUnderway.fetch_sub(1, std::memory_order_release);
  }
}

namespace {

std::string DroppedNote(std::uint64_t dropped) {
  char note[80];
  std::snprintf(note, sizeof note, "Log dropped %llu lines: the writer fell behind",
                static_cast<unsigned long long>(dropped));
  return note;
}

}  // namespace

// The note goes where the dropped lines would have been, with the time of
// the message that follows them. It is not counted against the budget: it
// replaces more than it costs.
void Log::AddDroppedNoteLocked(Clock::time_point time) {
  const std::string note = DroppedNote(droppedSinceNote);
  pending.Add(LOG_WARNING, time, note.data(), note.size(), budget + note.size());
  droppedSinceNote = 0;
}

bool Log::Drain(std::chrono::milliseconds limit) { return pool->WaitForQueued(limit); }

bool Log::RetryAndDrain(std::chrono::milliseconds limit) {
  if (rotating) pool->Enqueue([this] { rotating->Retry(); });
  return pool->WaitForQueued(limit);
}

std::size_t Log::WaitingBytes() {
  NetServer::MutexLock lock(lineMutex);
  return pending.Bytes() + writingBytes;
}

std::size_t Log::PeakWaitingBytes() {
  NetServer::MutexLock lock(lineMutex);
  return peakBytes;
}

std::uint64_t Log::DroppedLines() {
  NetServer::MutexLock lock(lineMutex);
  return droppedTotal;
}

std::uint64_t Log::LostLines() { return DroppedLines() + (rotating ? rotating->LostLines() : 0); }

// On the worker: takes every message queued so far and writes it. The
// flush follows from the pool's end-of-batch hook. When lines were dropped
// and none came after them, the note is written here, once the batch is out.
// At process exit (Windows) this may run on the exiting thread while a
// thread the system ended holds the lock; the lines are lost then.
void Log::WriteBatch() {
  if (!NetServer::ModuleState::LockForTeardown(lineMutex)) return;
  writing.Swap(pending);
  writingBytes = writing.Bytes();
  batchQueued = false;
  hurried = false;
  lineMutex.unlock();

  const int minLevel = fileLevel.load(std::memory_order_relaxed);
  if (rotating) {
    rotating->Add(writing, minLevel);
  } else if (daily) {
    WriteDaily(writing, minLevel);
  }
  writing.Clear();

  if (!NetServer::ModuleState::LockForTeardown(lineMutex)) return;
  writingBytes = 0;
  // Nothing queued means nothing came after the dropped lines: the note
  // is the next line in order.
  std::uint64_t droppedLast = 0;
  if (!batchQueued) std::swap(droppedLast, droppedSinceNote);
  lineMutex.unlock();
  if (droppedLast == 0) return;
  const std::string note = DroppedNote(droppedLast);
  writing.Add(LOG_WARNING, Clock::now(), note.data(), note.size(), note.size());
  if (rotating) {
    rotating->Add(writing, minLevel);
  } else if (daily) {
    WriteDaily(writing, minLevel);
  }
  writing.Clear();
}

// The daily file, line by line through spdlog's own sink.
void Log::WriteDaily(const NetServer::LineBatch& lines, int minLevel) {
  lines.ForEach([&](int msgLevel, Clock::time_point time, const char* text, std::size_t size) {
    if (!ValidLevel(msgLevel) || msgLevel < minLevel) return;
    const std::size_t plain = NetServer::LogEscape::FirstChanged(text, size);
    spdlog::string_view_t shown(text, size);
    if (plain < size) {
      // Grown, never shrunk within a batch: its bytes are overwritten, not cleared.
      const std::size_t room = NetServer::LogEscape::MaxSize(size);
      if (escaped.size() < room) escaped.resize(room);
      shown = spdlog::string_view_t(escaped.data(), NetServer::LogEscape::Write(&escaped[0], text, size));
    }
    daily->log(spdlog::details::log_msg(time, spdlog::source_loc{}, name,
                                        static_cast<spdlog::level::level_enum>(msgLevel), shown));
  });
  if (escaped.size() > kKeptEscapeBytes) std::string().swap(escaped);  // after a very long line
}

void Log::FlushFile() {
  if (rotating) {
    rotating->Flush();
  } else if (daily) {
    daily->flush();
  }
}
