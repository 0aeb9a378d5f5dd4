#include "NetServer/log/logger.h"

#include <cstdio>
#include <ctime>

#include "NetServer/platform/Platform.h"

namespace {

struct LevelStyle {
  const char* word;
  const char* colour;
};

// Indexed by level 1..5.
const LevelStyle kStyles[] = {
    {"", ""},
    {"debug", "\x1b[1;32;40m"},
    {"info", "\x1b[0m"},
    {"warning", "\x1b[1;33;40m"},
    {"error", "\x1b[1;31;40m"},
    {"fatal", "\x1b[1;35;40m"},
};

constexpr std::size_t kKeptTextBytes = 16 * 1024;

// The string Printf hands to Output on this thread. Trivially destructible
// flag beside it: it stays readable after the string is gone.
thread_local bool tlsReusedGone = false;
struct ReusedText {
  ~ReusedText() { tlsReusedGone = true; }
  std::string text;
  bool inUse = false;
};
thread_local ReusedText tlsReusedText;

}  // namespace

logger::logger() : level(LOG_DEBUG) {}

logger::~logger() = default;

void logger::SetLevel(LogLevelType newLevel) { level = newLevel; }

void logger::Output(LogLevelType msgLevel, const std::string& text) {
  if (msgLevel < level) return;
  const char* word = "";
  if (msgLevel >= LOG_DEBUG && msgLevel <= LOG_FATAL) {
    std::fputs(kStyles[msgLevel].colour, stdout);
    word = kStyles[msgLevel].word;
  }
  const std::string stamp = FormatTimeStamp(NetServer::platform::Ticks100ns());
  std::printf("[%s][%s]-%s\x1b[0m\n", word, stamp.c_str(), text.c_str());
}

void logger::Printf(LogLevelType msgLevel, const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return;
  // One pass for every line up to the buffer's size (the library's longest
  // lines hold an 8192-byte message): format into a per-thread buffer, which
  // also measures. Formatting consumes its va_list, so that pass works on a
  // copy and a longer line is formatted again from the caller's list.
  thread_local char lineBuffer[16 * 1024];
  va_list first;
  va_copy(first, args);
  const int count = std::vsnprintf(lineBuffer, sizeof lineBuffer, format, first);
  va_end(first);

  // The text goes to Output in a per-thread string that keeps its capacity,
  // unless an Output further up this thread's stack is still using it, or
  // the thread's objects are already destroyed (a static destructor logs).
  std::string ownText;
  ReusedText* reused = tlsReusedGone ? nullptr : &tlsReusedText;
  if (reused != nullptr && reused->inUse) reused = nullptr;
  std::string& text = reused != nullptr ? reused->text : ownText;
  text.clear();
  if (count > 0 && static_cast<std::size_t>(count) < sizeof lineBuffer) {
    text.assign(lineBuffer, static_cast<std::size_t>(count));
  } else if (count > 0) {
    text.resize(static_cast<std::size_t>(count));
    // The string's buffer holds count characters plus the terminating zero.
    std::vsnprintf(&text[0], text.size() + 1, format, args);
  }
  if (reused == nullptr) {
    Output(msgLevel, text);
    return;
  }
  struct InUse {
    explicit InUse(ReusedText& r) : r(r) { r.inUse = true; }
    ~InUse() {
      r.inUse = false;
      if (r.text.capacity() > kKeptTextBytes) std::string().swap(r.text);  // after a very long line
    }
    ReusedText& r;
  } inUse(*reused);
  Output(msgLevel, text);
}

std::string logger::FormatTimeStamp(std::uint64_t ticks100ns) {
  const std::int64_t seconds = static_cast<std::int64_t>(ticks100ns / 10000000u);
  const int millis = static_cast<int>((ticks100ns / 10000u) % 1000u);
  static const char kUnknown[] = "0000-00-00 00:00:00";
  char dateTime[20];
  std::tm local{};
  if (!NetServer::platform::LocalTime(seconds, local) ||
      std::strftime(dateTime, sizeof dateTime, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    std::snprintf(dateTime, sizeof dateTime, "%s", kUnknown);
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s.%03d", dateTime, millis);
  return stamp;
}
