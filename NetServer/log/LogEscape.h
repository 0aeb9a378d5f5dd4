// The safe form of message text in a log line: whatever a peer sends, the
// log stays valid UTF-8 with one line per event, and nothing in it reaches a
// terminal or a viewer as a control. Written as they are: printable ASCII
// and valid UTF-8 of every script. Escaped:
//   - the bytes 0x00-0x1F and 0x7F as \xNN (two upper-case hex digits), the
//     backslash as \\;
//   - every byte that is not part of a valid UTF-8 sequence (a stray
//     continuation byte, an overlong form, a surrogate, a code point above
//     U+10FFFF, a sequence cut short) as \xNN, one byte at a time;
//   - the C1 controls U+0080-U+009F (U+0085 among them), the separators
//     U+2028 and U+2029 and every invisible or format character (Unicode
//     category Cf: the soft hyphen U+00AD, the zero-width characters
//     U+200B-U+200D and U+2060, the bidirectional controls, the byte order
//     mark U+FEFF, the annotation characters U+FFF9-U+FFFB, the tag
//     characters U+E0001 and U+E0020-U+E007F, ...) as \u{X}, the code point
//     in upper-case hex without leading zeros, e.g. \u{9B}, \u{2028},
//     \u{E0041}.
// So the form reads back without doubt: \x9B was the raw byte 0x9B, \u{9B}
// the UTF-8 sequence C2 9B.
#pragma once

#include <cstddef>

namespace NetServer {

class LogEscape {
 public:
  // The most bytes the safe form of `size` bytes takes. Thread safe.
  static constexpr std::size_t MaxSize(std::size_t size) { return 4 * size; }

  // The offset of the first of `size` bytes at `text` that the safe form
  // changes; `size` when there is none. Plain ASCII is scanned eight bytes
  // per step. Thread safe.
  static std::size_t FirstChanged(const char* text, std::size_t size);

  // Writes the safe form of `size` bytes at `text` to `out`, which has room
  // for MaxSize(size) bytes; returns how many it wrote. Thread safe.
  static std::size_t Write(char* out, const char* text, std::size_t size);

  // Whether the `size` bytes at `text` are valid UTF-8 (no overlong form,
  // no surrogate, nothing above U+10FFFF, no sequence cut short). Thread
  // safe.
  static bool IsUtf8(const char* text, std::size_t size);
};

}  // namespace NetServer
