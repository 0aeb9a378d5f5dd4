// The layout of a file log line, the one spdlog's default pattern gives:
//   [YYYY-MM-DD HH:MM:SS.mmm] [<name>] [<level word>] <text><line end>
// with the local time (or UTC: LineClock), the name left out (with its
// brackets and the space) when it is empty, the level words of spdlog (debug, info, warning, error,
// critical), the text in its safe form (LogEscape) and the system's line
// end ("\r\n" on Windows, "\n" elsewhere). The date and time up to the
// second are kept from the previous line and made again only when the
// second changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace NetServer {

class TextBuffer;

// The clock a log's line times and its dated folder follow.
enum class LineClock { kLocal, kUtc };

class LineFormat {
 public:
  using Clock = std::chrono::system_clock;

  // Lines of the logger called `name`, with times on `clock`. Any thread.
  explicit LineFormat(const std::string& name, LineClock clock = LineClock::kLocal);

  // Appends the line of `size` bytes of text at `text` at `level` (1..5),
  // taken at `time`, to `out` (a std::string or a TextBuffer). Not thread
  // safe: one owner (the log's worker).
  template <class Text>
  void Append(Text& out, Clock::time_point time, int level, const char* text, std::size_t size);

 private:
  // What follows the milliseconds up to the level word: "] [<name>] [".
  const std::string afterTime;
  const LineClock clock;
  // "[YYYY-MM-DD HH:MM:SS." of the second `cachedSecond` (seconds since
  // the epoch); empty before the first line.
  std::string cachedPrefix;
  std::chrono::seconds cachedSecond{0};
};

}  // namespace NetServer
