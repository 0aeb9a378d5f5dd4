// The safe form of message text in a log line: a peer's bytes can neither
// end a line (and forge the next one) nor reach a terminal as a control
// sequence. Bytes 0x00-0x1F and 0x7F are written as \xNN (two upper-case hex
// digits), the backslash as \\, so the form can be read back without doubt;
// every other byte, UTF-8 included, stays as it is.
#pragma once

#include <cstddef>

namespace NetServer {

class LogEscape {
 public:
  // The most bytes the safe form of `size` bytes takes. Thread safe.
  static constexpr std::size_t MaxSize(std::size_t size) { return 4 * size; }

  // The offset of the first of `size` bytes at `text` that the safe form
  // changes; `size` when there is none. Eight bytes per step. Thread safe.
  static std::size_t FirstChanged(const char* text, std::size_t size);

  // Writes the safe form of `size` bytes at `text` to `out`, which has room
  // for MaxSize(size) bytes; returns how many it wrote. Thread safe.
  static std::size_t Write(char* out, const char* text, std::size_t size);
};

}  // namespace NetServer
