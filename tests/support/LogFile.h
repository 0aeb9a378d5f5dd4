// The library's log file as a host finds it, and the message texts of its
// lines.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// What stands before the message text of every line the library writes.
extern const char* const kMessageTag;

// True when `line` (without its end) is a log line; then `message` is its
// text after kMessageTag. Any thread.
bool MessageOf(const std::string& line, std::string& message);

// The message texts of the log lines in `text`, in order; other lines are
// left out. Any thread.
std::vector<std::string> Messages(const std::string& text);

// Today's date as the log's folders name it: YYYYMMDD, local time. Any
// thread.
std::string Today();

// <exe dir>/Trade/log/vexmora_agent/agent_YYYYMMDD/netcommlog.log (today).
// Any thread.
std::string LogFilePath();

// The message texts of the lines of the current file and of the one
// rotated out last (netcommlog.1.log), older first, so that a rotation
// during a test loses nothing. Any thread.
std::vector<std::string> LogLines();

// A token that no earlier run has put into the log. Any thread.
std::string UniqueToken();

}  // namespace testing_support
