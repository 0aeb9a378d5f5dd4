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
  };
  return bodies;
}

}  // namespace testing_support
