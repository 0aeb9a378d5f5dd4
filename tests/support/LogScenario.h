// The messages log_settings_host exchanges with its client, and the text
// each one's Recv/Send line shows with the whole body logged.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct LoggedBody {
  std::string body;
  std::string logged;
};

inline const std::vector<LoggedBody>& ScenarioBodies() {
  static const std::vector<LoggedBody> bodies = {
      // A line of the log's own layout after a line end.
      {"ok\r\n[2024-05-01 09:30:00.042] [netcommlog] [debug] Conn:6.6.6.6",
       "ok\\x0D\\x0A[2024-05-01 09:30:00.042] [netcommlog] [debug] Conn:6.6.6.6"},
      // Terminal escapes: clear screen, window title, bell, backspace, DEL.
      {"\x1b[2J\x1b]0;owned\x07\x08\x7f", "\\x1B[2J\\x1B]0;owned\\x07\\x08\\x7F"},
      {"C:\\path\\x41", "C:\\\\path\\\\x41"},
      {"\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb \xe6\x97\xa5\xe5\xbf\x97",
       "\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb \xe6\x97\xa5\xe5\xbf\x97"},
      // The text stops at the first zero byte; the host still gets all of it.
      {std::string("cut\0\nhidden", 11), "cut"},
      {std::string(300, 'L'), std::string(300, 'L')},
      // C1 controls raw and as UTF-8 (C2 9B: the terminal's control sequence
      // introducer), erasing a line and moving up to forge one.
      {"\x9b"
       "2K\xc2\x9b"
       "1A[2024-05-01 09:30:00.060] [netcommlog] [debug] DisConn:6.6.6.6",
       "\\x9B2K\\u{9B}1A[2024-05-01 09:30:00.060] [netcommlog] [debug] DisConn:6.6.6.6"},
      // Line ends of other line splitters: U+2028, U+2029, U+0085.
      {"a\xe2\x80\xa8[2024-05-01 09:30:00.042] [netcommlog] [debug] Conn:6.6.6.6\xe2\x80\xa9\xc2\x85z",
       "a\\u{2028}[2024-05-01 09:30:00.042] [netcommlog] [debug] Conn:6.6.6.6\\u{2029}\\u{85}z"},
      // Bidirectional overrides and isolates that reorder what a viewer shows.
      {"name\xe2\x80\xaegnp.exe\xe2\x81\xa6x\xe2\x81\xa9", "name\\u{202E}gnp.exe\\u{2066}x\\u{2069}"},
      // Invisible characters that hide or smuggle text: zero-width ones, word
      // joiner and invisible operators, byte order mark, tag characters,
      // interlinear annotation marks, soft hyphen.
      {"a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4"
       "\xef\xbb\xbf\xf3\xa0\x80\x81\xf3\xa0\x81\x81\xf3\xa0\x81\xbf\xef\xbf\xb9\xef\xbf\xba\xef\xbf\xbb\xc2\xad"
       "z",
       "a\\u{200B}\\u{200C}\\u{200D}\\u{2060}\\u{2061}\\u{2062}\\u{2063}\\u{2064}\\u{FEFF}\\u{E0001}\\u{E0041}"
       "\\u{E007F}\\u{FFF9}\\u{FFFA}\\u{FFFB}\\u{AD}z"},
      // Not UTF-8: bytes FF FE, an overlong slash, a surrogate, a code point
      // above U+10FFFF, a lone continuation byte, a sequence cut at the end.
      {"\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\x80 end\xe6\x97",
       "\\xFF\\xFE\\xC0\\xAF\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\\x80 end\\xE6\\x97"},
  };
  return bodies;
}

// What log_settings_host writes with one Write in its write-long mode:
// more than a message may hold, its bytes telling their place.
inline const std::string& LongBody() {
  static const std::string body = [] {
    std::string text;
    while (text.size() < 100000) text += std::to_string(text.size()) + ";";
    return text.substr(0, 100000);
  }();
  return body;
}

}  // namespace testing_support
