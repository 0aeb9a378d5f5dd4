#include "NetServer/log/LineFormat.h"

#include <spdlog/common.h>
#include <spdlog/details/os.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "NetServer/log/LogEscape.h"
#include "NetServer/log/TextBuffer.h"

namespace NetServer {

LineFormat::LineFormat(const std::string& name, LineClock clock)
    : afterTime(name.empty() ? "] [" : "] [" + name + "] ["), clock(clock) {}

namespace {

// `count` bytes of room at the end of `out`, their contents unset where the
// buffer allows; returns where they start.
char* Room(std::string& out, std::size_t count) {
  const std::size_t at = out.size();
  out.resize(at + count);
  return &out[at];
}
char* Room(TextBuffer& out, std::size_t count) { return out.Extend(count); }

}  // namespace

template <class Text>
void LineFormat::Append(Text& out, Clock::time_point time, int level, const char* text, std::size_t size) {
  using std::chrono::duration_cast;
  const Clock::duration sinceEpoch = time.time_since_epoch();
  const auto second = duration_cast<std::chrono::seconds>(sinceEpoch);
  if (second != cachedSecond || cachedPrefix.empty()) {
    // spdlog's own conversions, so that the daily file's lines and these agree.
    const std::time_t seconds = Clock::to_time_t(time);
    const std::tm local =
        clock == LineClock::kUtc ? spdlog::details::os::gmtime(seconds) : spdlog::details::os::localtime(seconds);
    char prefix[64];
    const int length = std::snprintf(prefix, sizeof prefix, "[%d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedPrefix.assign(prefix, length > 0 ? static_cast<std::size_t>(length) : 0);
    cachedSecond = second;
  }
  out += cachedPrefix;
  const auto millis =
      duration_cast<std::chrono::milliseconds>(sinceEpoch) - duration_cast<std::chrono::milliseconds>(second);
  // Below 1000 but for a time before 1970, which shows the difference's
  // unsigned value whole, as spdlog does.
  const auto ms = static_cast<std::uint32_t>(millis.count());
  if (ms < 1000) {
    const char digits[] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                           static_cast<char>('0' + ms % 10)};
    out.append(digits, sizeof digits);
  } else {
    out += std::to_string(ms);
  }
  out += afterTime;
  const spdlog::string_view_t word = spdlog::level::to_string_view(static_cast<spdlog::level::level_enum>(level));
  out.append(word.data(), word.size());
  out += "] ";
  // The plain start is copied as it is; only the rest needs room for its
  // safe form, at most four times its size.
  const std::size_t plain = LogEscape::FirstChanged(text, size);
  out.append(text, plain);
  if (plain < size) {
    const std::size_t at = out.size();
    const std::size_t written =
        LogEscape::Write(Room(out, LogEscape::MaxSize(size - plain)), text + plain, size - plain);
    out.resize(at + written);
  }
  out += spdlog::details::os::default_eol;
}

template void LineFormat::Append(std::string&, Clock::time_point, int, const char*, std::size_t);
template void LineFormat::Append(TextBuffer&, Clock::time_point, int, const char*, std::size_t);

}  // namespace NetServer
