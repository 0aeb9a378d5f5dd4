// The file logger: every message is written asynchronously, in call order, by
// the worker of its own ThreadPool, through sinks of its own (never in
// spdlog's registry, so a host's own use of spdlog neither changes them nor
// is changed by them), into
//   <root>/agent_YYYYMMDD/<name>.log
// with the date of the Log's creation (local or UTC, as the line times);
// the library's root is <host executable's directory>/Trade/log/vexmora_agent
// unless the operator names another. Lines use spdlog's default layout,
//   [YYYY-MM-DD HH:MM:SS.mmm] [<name>] [debug] text
// (LineFormat) with the text in its safe form (LogEscape) and the time the
// message was queued, local or UTC (LineClock). Callers append the raw
// text, level and clock reading of their messages to a batch under a short
// lock. The batch is written behind: the worker takes it kWriteBehind after
// its first message (at once when it fills, or when someone waits for the
// lines: a Drain, a stop, the end), so callers wake it about once per
// batch, not per line; it formats the lines into the file's buffer and
// writes them with one write before it takes the next batch.
//
// Memory: the messages not yet written (queued or being written) may take
// `budget` bytes (text plus a small record each). A message beyond that is
// dropped and counted; once there is room again the count is written as one
// line in the dropped messages' place,
//   [...] [<name>] [warning] Log dropped N lines: the writer fell behind
// so a caller never waits for the disk and a slow disk costs lines, not
// memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "NetServer/log/DiskFloor.h"
#include "NetServer/log/LineBatch.h"
#include "NetServer/log/LineFormat.h"
#include "NetServer/log/logger.h"
#include "NetServer/platform/Mutex.h"

namespace spdlog {
namespace sinks {
class sink;
}
}  // namespace spdlog
namespace NetServer {
class RotatingFileSink;
class ThreadPool;
}  // namespace NetServer

class Log : public logger {
 public:
  static constexpr std::size_t kMaxFileSize = 0x6400000;  // 104857600 bytes
  static constexpr std::size_t kMaxFiles = 1000;
  static constexpr std::size_t kDefaultBudget = 32u << 20;
  // How long the first message of a batch waits for the ones after it
  // before the worker writes them all.
  static constexpr std::chrono::milliseconds kWriteBehind{1};

  // A logger writing below the host executable's directory: with `bySize`
  // one file rotated at kMaxFileSize bytes keeping up to kMaxFiles older
  // files, otherwise one file per day (the library always rotates by size;
  // the daily form stays as this constructor's documented and tested other
  // form). Creates the missing directories.
  // Throws only what creating a thread or allocating throws: a file that
  // cannot be opened is reported on standard error, and the lines go
  // unwritten until it can be (size-rotated file: see RotatingFileSink).
  // Any thread.
  Log(const std::string& name, bool bySize);

  // The same below `root` (the folder of the dated folders), rotating at
  // `maxFileSize` bytes, with `budget` bytes for the messages not yet
  // written, the times and the date on `clock`. Any thread.
  Log(const std::string& name, bool bySize, const std::string& root, std::size_t maxFileSize,
      std::size_t budget = kDefaultBudget, NetServer::LineClock clock = NetServer::LineClock::kLocal);

  // The size-rotated file below `root` (empty: the host executable's, as
  // above) rotating at `maxFileSize` bytes, keeping up to `maxFiles` older
  // files and leaving `keepFree` of its file system free (see
  // RotatingFileSink; the constructors above leave no floor). Any thread.
  Log(const std::string& name, const std::string& root, std::size_t maxFileSize, std::size_t maxFiles,
      const NetServer::DiskFloor::Rule& keepFree, NetServer::LineClock clock = NetServer::LineClock::kLocal);

  // Writes every message queued so far and ends the worker before returning.
  // Must not run on the worker.
  ~Log() override;

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Sets the file logger's level to `level` (1..5; other values
  // are ignored); it starts at LOG_INFO. Applies to every message written
  // afterwards, including those already queued. Thread safe.
  void SetLevel(LogLevelType level) override;

  // Queues `text` (copied) at `level` and returns without waiting for the
  // file; drops it instead when the budget is spent (see above). Messages
  // below the file logger's level, or with a level outside 1..5, are
  // dropped when their turn comes. `text` is never used as a format.
  // Thread safe.
  void Output(LogLevelType level, const std::string& text) override NETSERVER_EXCLUDES(lineMutex);

  // logger::Printf followed by this Output, with the text formatted once,
  // straight into the queue. LogPrintf calls it for the default logger
  // when that is a Log itself. Same thread rules and results as the pair.
  void Printf(LogLevelType level, const char* format, va_list args) NETSERVER_EXCLUDES(lineMutex);

  // Output of the text that `parts` make one after another, copied straight
  // into the queue without being joined first. Same thread rules and results
  // as Output.
  void OutputParts(LogLevelType level, const std::string_view* parts, std::size_t count) NETSERVER_EXCLUDES(lineMutex);

  // Waits at most `limit` until every message queued before the call has been
  // written (or dropped by its level). True when that happened; false on
  // timeout and, at once, when the worker no longer exists (Windows process
  // exit). On the worker itself it never waits: true when no message is
  // queued behind the caller. Queues nothing. Thread safe.
  bool Drain(std::chrono::milliseconds limit);

  // Drain, with a file that failed tried again at once after the messages
  // queued before the call, so that the lost-lines note is written when the
  // file can be: a server's stop. Same thread rules and result as Drain.
  bool RetryAndDrain(std::chrono::milliseconds limit);

  // Bytes the messages not yet written take now, and the most they ever
  // took, against the budget. Thread safe. Only tests ask: they show that
  // the budget holds.
  std::size_t WaitingBytes() NETSERVER_EXCLUDES(lineMutex);
  std::size_t PeakWaitingBytes() NETSERVER_EXCLUDES(lineMutex);

  // Messages dropped for the budget so far. Thread safe.
  std::uint64_t DroppedLines() NETSERVER_EXCLUDES(lineMutex);

  // Every line not written so far: DroppedLines, and the lines the
  // size-rotated file lost (a full disk, a file that cannot be opened, a
  // removed file). Thread safe.
  std::uint64_t LostLines() NETSERVER_EXCLUDES(lineMutex);

  // The library's root below the executable's directory `moduleDir`:
  // moduleDir + "/Trade/log/vexmora_agent". Thread safe.
  static std::string DefaultRoot(const std::string& moduleDir);

  // The log file below `root` for `date` (only its year, month and day
  // are read): root + "/agent_YYYYMMDD/" + name + ".log". Thread
  // safe.
  static std::string FilePath(const std::string& root, const std::tm& date, const std::string& name);

 protected:
  // The worker that writes this logger's messages; work queued on it runs
  // after every message queued before it. Thread safe.
  NetServer::ThreadPool& Pool();

 private:
  using Clock = NetServer::LineBatch::Clock;

  void Init(const std::string& name, bool bySize, const std::string& root, std::size_t maxFileSize,
            NetServer::LineClock clock, std::size_t maxFiles = kMaxFiles,
            const NetServer::DiskFloor::Rule& keepFree = NetServer::DiskFloor::Rule::Off());
  // A line formatted into the batch finds at least this much room there.
  static constexpr std::size_t kLineRoom = 16 * 1024;
  // The safe-form buffer of the daily file is kept between batches up to
  // this size.
  static constexpr std::size_t kKeptEscapeBytes = 64 * 1024;

  bool FitsLocked(std::size_t size) NETSERVER_REQUIRES(lineMutex);
  // What a caller does for the worker after adding a message.
  enum class After { kNothing, kPost, kHurry };
  // A batch this large is written at once, without waiting for its time.
  static constexpr std::size_t kFullBatch = 256 * 1024;

  After CommitTailLocked(LogLevelType level, Clock::time_point time, const char* text, std::size_t size)
      NETSERVER_REQUIRES(lineMutex);
  After AfterAddLocked() NETSERVER_REQUIRES(lineMutex);
  void AddDroppedNoteLocked(Clock::time_point time) NETSERVER_REQUIRES(lineMutex);
  void Follow(After after) NETSERVER_EXCLUDES(lineMutex);
  void WriteBatch() NETSERVER_EXCLUDES(lineMutex);
  void WriteDaily(const NetServer::LineBatch& lines, int minLevel);
  void FlushFile();

  std::string name;
  const std::size_t budget;
  // kFullBatch, or a quarter of a smaller budget.
  const std::size_t fullBatch;
  // The file: the size-rotated one, or else the daily one (null when it
  // could not be opened). Set before any message, never changed.
  std::unique_ptr<NetServer::RotatingFileSink> rotating;
  std::shared_ptr<spdlog::sinks::sink> daily;
  // The level of the lines written, read by the worker once per batch.
  std::atomic<int> fileLevel{LOG_INFO};
  // Messages not yet taken by the worker, and whether a task that will take
  // them is queued on the pool (or about to be, by a caller that has let
  // the lock go). A message joins the batch whose task is queued, so work
  // queued on the pool still runs after every message queued before it.
  NetServer::Mutex lineMutex;
  NetServer::LineBatch pending NETSERVER_GUARDED_BY(lineMutex);
  bool batchQueued NETSERVER_GUARDED_BY(lineMutex) = false;
  // The queued task was asked to take the batch at once (it filled).
  bool hurried NETSERVER_GUARDED_BY(lineMutex) = false;
  // Callers between deciding to queue a batch's task and having queued it.
  // While one is, a message that joins its batch cannot count on that task
  // being in the queue yet, so its caller queues one more (which finds the
  // batch taken, or takes it itself). Raised under lineMutex, lowered after.
  std::atomic<int> postsUnderway{0};
  // The bytes of the batch the worker is writing, the largest waiting total
  // seen, messages dropped since the last note and in all.
  std::size_t writingBytes NETSERVER_GUARDED_BY(lineMutex) = 0;
  std::size_t peakBytes NETSERVER_GUARDED_BY(lineMutex) = 0;
  std::uint64_t droppedSinceNote NETSERVER_GUARDED_BY(lineMutex) = 0;
  std::uint64_t droppedTotal NETSERVER_GUARDED_BY(lineMutex) = 0;
  // The batch being written, and the safe form of one text for the daily
  // file, on the worker only.
  NetServer::LineBatch writing;
  std::string escaped;
  // Declared last: released first, while the file is still there.
  std::shared_ptr<NetServer::ThreadPool> pool;
};
