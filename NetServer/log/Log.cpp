#include "NetServer/log/Log.h"

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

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

bool MapLevel(logger::LogLevelType level, spdlog::level::level_enum& mapped) {
  switch (level) {
    case logger::LOG_DEBUG:
      mapped = spdlog::level::debug;
      return true;
    case logger::LOG_INFO:
      mapped = spdlog::level::info;
      return true;
    case logger::LOG_WARNING:
      mapped = spdlog::level::warn;
      return true;
    case logger::LOG_ERROR:
      mapped = spdlog::level::err;
      return true;
    case logger::LOG_FATAL:
      mapped = spdlog::level::critical;
      return true;
  }
  return false;
}

std::string HostRoot() {
  std::string dir;
  NetServer::platform::GetModuleDir(dir);  // on failure the path starts at the root
  return Log::DefaultRoot(dir);
}

// The daily file, which the library itself never uses. Its sink throws when
// the file cannot be opened; the Log then writes nothing.
spdlog::sink_ptr DailySink(const std::string& file) {
  try {
    NetServer::platform::MakeDirs(file.substr(0, file.rfind('/')));
    return std::make_shared<spdlog::sinks::daily_file_sink_mt>(NetServer::platform::ToNativePath(file), 0, 0, false);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "NetServer: running without the log file %s (%s)\n", file.c_str(), e.what());
    return nullptr;
  }
}

}  // namespace

constexpr std::size_t Log::kMaxFileSize;
constexpr std::size_t Log::kMaxFiles;
constexpr std::size_t Log::kDefaultBudget;

Log::Log(const std::string& name, bool bySize) : Log(name, bySize, HostRoot(), kMaxFileSize) {}

Log::Log(const std::string& name, bool bySize, const std::string& root, std::size_t maxFileSize, std::size_t budget)
    : name(name), budget(budget), pool(std::make_shared<NetServer::ThreadPool>()) {
  // Lines are written one by one and flushed once per batch: when the worker
  // finds no further line waiting (or someone waits for the lines to be
  // written). A crash loses at most what was still queued.
  pool->SetAfterBatch([this] {
    if (const std::shared_ptr<spdlog::logger> target = fileLogger) target->flush();
  });
  Init(name, bySize, root, maxFileSize);
}

// spdlog's registry is never touched: the logger is this object's alone.
Log::~Log() {
  // Drain here, while this Log is whole: the queued writes run on it.
  pool.reset();
}

void Log::Init(const std::string& loggerName, bool bySize, const std::string& root, std::size_t maxFileSize) {
  std::tm today{};
  NetServer::platform::LocalTime(NetServer::platform::Time64(), today);
  const std::string file = FilePath(root, today, loggerName);
  spdlog::sink_ptr sink;
  if (bySize) {
    sink = std::make_shared<NetServer::RotatingFileSink>(file, maxFileSize, kMaxFiles);
  } else {
    sink = DailySink(file);
  }
  // Not registered, so no name clash, and set_pattern, set_level and
  // drop_all of a host that uses spdlog itself do not reach it. Its sink
  // keeps spdlog's default layout.
  auto created =
      sink ? std::make_shared<spdlog::logger>(loggerName, sink) : std::make_shared<spdlog::logger>(loggerName);
  created->flush_on(spdlog::level::off);  // flushed per batch instead, see the constructor
  fileLogger = std::move(created);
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
  spdlog::level::level_enum mapped;
  if (!fileLogger || !MapLevel(newLevel, mapped)) return;
  fileLogger->set_level(mapped);
}

void Log::Output(LogLevelType msgLevel, const std::string& text) {
  std::lock_guard<std::mutex> lock(lineMutex);
  if (!Fits(text.size())) return;
  if (droppedSinceNote > 0) AddDroppedNote();
  pending.Add(msgLevel, text.data(), text.size(), budget);
  Queued();
}

void Log::Printf(LogLevelType msgLevel, const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return;
  std::lock_guard<std::mutex> lock(lineMutex);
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
  if (!Fits(size)) return;
  if (size >= room) {
    text = pending.Tail(size, budget);
    std::vsnprintf(text, size + 1, format, args);
  }
  CommitTail(msgLevel, text, size);
}

void Log::OutputParts(LogLevelType msgLevel, const std::string_view* parts, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += parts[i].size();
  std::lock_guard<std::mutex> lock(lineMutex);
  if (!Fits(size)) return;
  char* const text = pending.Tail(size, budget);
  char* at = text;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].empty()) continue;
    std::memcpy(at, parts[i].data(), parts[i].size());
    at += parts[i].size();
  }
  CommitTail(msgLevel, text, size);
}

// Under lineMutex: adds the `size` bytes written at the batch's tail as one
// message, behind the dropped-lines note when one is due.
void Log::CommitTail(LogLevelType msgLevel, const char* text, std::size_t size) {
  if (droppedSinceNote > 0) {
    // The note goes first, and adding it may move the batch's buffer.
    const std::string moved(text, size);
    AddDroppedNote();
    pending.Add(msgLevel, moved.data(), size, budget);
  } else {
    pending.Commit(msgLevel, size, budget);
  }
  Queued();
}

// Under lineMutex: whether a message of `size` text bytes fits the budget
// now; one that does not is counted as dropped.
bool Log::Fits(std::size_t size) {
  const std::size_t waiting = pending.Bytes() + writingBytes;
  if (NetServer::LineBatch::Cost(size) <= budget - std::min(budget, waiting)) return true;
  ++droppedSinceNote;
  ++droppedTotal;
  return false;
}

// Under lineMutex, after a message joined the batch.
void Log::Queued() {
  peakBytes = std::max(peakBytes, pending.Bytes() + writingBytes);
  if (batchQueued) return;  // the queued task has not taken the batch yet
  batchQueued = true;
  pool->Enqueue([this] { WriteBatch(); });
}

namespace {

std::string DroppedNote(std::uint64_t dropped) {
  char note[80];
  std::snprintf(note, sizeof note, "Log dropped %llu lines: the writer fell behind",
                static_cast<unsigned long long>(dropped));
  return note;
}

}  // namespace

// Under lineMutex: the note goes where the dropped lines would have been.
// It is not counted against the budget: it replaces more than it costs.
void Log::AddDroppedNote() {
  const std::string note = DroppedNote(droppedSinceNote);
  pending.Add(LOG_WARNING, note.data(), note.size(), budget + note.size());
  droppedSinceNote = 0;
}

bool Log::Drain(std::chrono::milliseconds limit) { return pool->WaitForQueued(limit); }

std::size_t Log::WaitingBytes() {
  std::lock_guard<std::mutex> lock(lineMutex);
  return pending.Bytes() + writingBytes;
}

std::size_t Log::PeakWaitingBytes() {
  std::lock_guard<std::mutex> lock(lineMutex);
  return peakBytes;
}

std::uint64_t Log::DroppedLines() {
  std::lock_guard<std::mutex> lock(lineMutex);
  return droppedTotal;
}

// On the worker: takes every message queued so far and writes it. The
// flush follows from the pool's end-of-batch hook. When lines were dropped
// and none came after them, the note is written here, once the batch is out.
void Log::WriteBatch() {
  {
    // At process exit (Windows) this may run on the exiting thread while a
    // thread the system ended holds the lock; the lines are lost then.
    std::unique_lock<std::mutex> lock(lineMutex, std::defer_lock);
    if (!NetServer::ModuleState::LockForTeardown(lock)) return;
    writing.Swap(pending);
    writingBytes = writing.Bytes();
    batchQueued = false;
  }
  writing.ForEach([this](int msgLevel, const char* text, std::size_t size) { Write(msgLevel, text, size); });
  writing.Clear();
  if (escaped.size() > kKeptEscapeBytes) std::string().swap(escaped);  // after a very long line
  std::uint64_t droppedLast = 0;
  {
    std::unique_lock<std::mutex> lock(lineMutex, std::defer_lock);
    if (!NetServer::ModuleState::LockForTeardown(lock)) return;
    writingBytes = 0;
    // Nothing queued means nothing came after the dropped lines: the note
    // is the next line in order.
    if (!batchQueued) std::swap(droppedLast, droppedSinceNote);
  }
  if (droppedLast > 0) {
    const std::string note = DroppedNote(droppedLast);
    Write(LOG_WARNING, note.data(), note.size());
  }
}

void Log::Write(int msgLevel, const char* text, std::size_t size) {
  const std::shared_ptr<spdlog::logger>& target = fileLogger;  // set before any message, never changed
  spdlog::level::level_enum mapped;
  if (!target || !MapLevel(static_cast<LogLevelType>(msgLevel), mapped)) return;
  // Host and peer text is data, never a format string, and never more than
  // one line.
  if (NetServer::LogEscape::FirstChanged(text, size) == size) {
    target->log(mapped, spdlog::string_view_t(text, size));
    return;
  }
  // Grown, never shrunk within a batch: its bytes are overwritten, not cleared.
  const std::size_t room = NetServer::LogEscape::MaxSize(size);
  if (escaped.size() < room) escaped.resize(room);
  const std::size_t written = NetServer::LogEscape::Write(&escaped[0], text, size);
  target->log(mapped, spdlog::string_view_t(escaped.data(), written));
}
