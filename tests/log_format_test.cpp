// The file log's line layout: LineFormat must give, byte for byte, the line
// that spdlog's default pattern gives for the same message (the layout the
// log files have always had, and the one the daily file still gets from
// spdlog itself), with the text in its safe form.
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "NetServer/log/LineFormat.h"
#include "NetServer/log/LogEscape.h"

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

std::string SafeForm(const std::string& text) {
  std::string out(NetServer::LogEscape::MaxSize(text.size()), '\0');
  out.resize(NetServer::LogEscape::Write(&out[0], text.data(), text.size()));
  return out;
}

// What spdlog's default pattern makes of the message.
std::string SpdlogLine(spdlog::pattern_formatter& formatter, const std::string& name, Clock::time_point time, int level,
                       const std::string& text) {
  const std::string safe = SafeForm(text);
  const spdlog::details::log_msg msg(time, spdlog::source_loc{}, name, static_cast<spdlog::level::level_enum>(level),
                                     safe);
  spdlog::memory_buf_t line;
  formatter.format(msg, line);
  return std::string(line.data(), line.size());
}

// Times in an order that tests the kept date and time: the same second
// twice, the next second, an earlier one (a clock set back), other days,
// a leap day, the end of a year and the edges of a second.
std::vector<Clock::time_point> Times() {
  const Clock::time_point now = Clock::now();
  const Clock::time_point base = Clock::from_time_t(1709164799);  // 2024-02-28 23:59:59 UTC
  return {now,
          now + 1ms,
          now + 1s,
          now - 3600s,
          now,
          base,
          base + 999ms,
          base + 1s,
          base + 1s + 1ms,
          base + 24h + 1s,
          Clock::from_time_t(1735689599) + 999999us,  // the last microsecond of 2024 (UTC)
          Clock::from_time_t(1735689600),
          Clock::from_time_t(86400 * 2) + 7ms,      // early 1970
          Clock::from_time_t(2147483000) + 500ms};  // 2038, within a 32-bit time_t
}

TEST(LogLineFormat, EveryLineIsTheLineOfSpdlogsDefaultPattern) {
  const std::vector<std::string> texts = {
      "Net Start success",
      "",
      "IP:127.0.0.9, Recv:5,abc",
      std::string("a\r\nb\0\x1b[2J\x7f\\", 11),
      "\xd0\x9f\xd1\x80\xd0\xb8 \xe4\xbd\xa0 {} %s \x80\xff\xc2\x9b\xe2\x80\xa8",
      std::string(3000, 'x') + "\n" + std::string(100, 'y'),
  };
  for (const std::string name : {"netcommlog", "", "x y"}) {
    SCOPED_TRACE("name \"" + name + "\"");
    NetServer::LineFormat format(name);
    spdlog::pattern_formatter reference;
    // One buffer for every line, as the file's: each line is appended to
    // what is there.
    std::string out = "kept:";
    std::size_t checked = out.size();
    for (const Clock::time_point time : Times()) {
      for (int level = 1; level <= 5; ++level) {
        for (const std::string& text : texts) {
          format.Append(out, time, level, text.data(), text.size());
          const std::string expected = SpdlogLine(reference, name, time, level, text);
          ASSERT_EQ(out.substr(checked), expected)
              << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count()
              << " ms, level " << level;
          checked = out.size();
        }
      }
    }
  }
}

}  // namespace
