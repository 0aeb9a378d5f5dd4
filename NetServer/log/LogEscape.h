// The safe form of message text in a log line: a peer's bytes can neither
// end a line (and forge the next one) nor reach a terminal as a control
// sequence. Bytes 0x00-0x1F and 0x7F are written as \xNN (two upper-case hex
// digits), the backslash as \\, so the form can be read back without doubt;
// every other byte, UTF-8 included, stays as it is.
#pragma once

#include <cstddef>
#include <string>

namespace NetServer {

class LogEscape {
 public:
  // True when `size` bytes at `text` hold a byte that the safe form
  // changes. Thread safe.
  static bool Needed(const char* text, std::size_t size);

  // Appends the safe form of `size` bytes at `text` to `out`. Thread safe.
  static void Append(std::string& out, const char* text, std::size_t size);
};

}  // namespace NetServer
