// The operator's controls of the library's log: where it goes, which lines
// it keeps and how much of each message it shows. Left unset they give the
// library's fixed behaviour: every line, whole message text, below the
// executable's directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace NetServer {

struct LogSettings {
  enum class Lines {
    kAll,     // every line
    kEvents,  // start, stop, connect and disconnect lines; no per-message Recv/Send lines
    kOff,     // no log file at all
  };

  // bodyLimit that shows every byte of a message.
  static constexpr std::size_t kWholeBody = SIZE_MAX;

  Lines lines = Lines::kAll;
  // The folder that holds the dated folders agent_YYYYMMDD (UTF-8 on
  // Windows). Empty: <executable's directory>/Trade/log/vexmora_agent.
  std::string dir;
  // At most this many bytes of message text per Recv/Send line; the length
  // field still shows the whole length.
  std::size_t bodyLimit = kWholeBody;

  // The settings from NETSERVER_LOG_DIR, NETSERVER_LOG (all|events|off) and
  // NETSERVER_LOG_BODY (a byte count). A value that cannot be read is left
  // at its default and reported on standard error. Thread safe as long as
  // no thread changes the environment meanwhile.
  static LogSettings FromEnvironment();

  // The same from the three values as text (null: not set). Every value
  // that cannot be read adds one line to `problems` and leaves that
  // setting at its default. Thread safe.
  static LogSettings Parse(const char* dir, const char* lines, const char* body, std::string& problems);
};

}  // namespace NetServer
