// The operator's controls of the library's log: where it goes, which lines
// it keeps and how much of each message it shows. Left unset they give the
// library's fixed behaviour: every line, whole message text, below the
// executable's directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "NetServer/log/DiskFloor.h"

namespace NetServer {

struct LogSettings {
  enum class Lines {
    kAll,     // every line
    kEvents,  // start, stop, connect and disconnect lines; no per-message Recv/Send lines
    kOff,     // no log file at all
  };

  // bodyLimit that shows every byte of a message.
  static constexpr std::size_t kWholeBody = SIZE_MAX;
  // The bounds of maxFileSize and maxFiles, and their defaults.
  static constexpr std::size_t kMinFileSize = 4096;
  static constexpr std::size_t kMaxFileSize = std::size_t{1} << 31;
  static constexpr std::size_t kDefaultFileSize = 100u << 20;
  static constexpr std::size_t kMaxFiles = 1000;

  Lines lines = Lines::kAll;
  // The folder that holds the dated folders agent_YYYYMMDD (UTF-8 on
  // Windows; LogControl makes a relative one absolute). Empty:
  // <executable's directory>/Trade/log/vexmora_agent.
  std::string dir;
  // At most this many bytes of message text per Recv/Send line; the length
  // field still shows the whole length.
  std::size_t bodyLimit = kWholeBody;
  // Line times and the dated folder in UTC instead of local time.
  bool utc = false;
  // The file is rotated at this many bytes, keeping up to maxFiles older
  // numbered files.
  std::size_t maxFileSize = kDefaultFileSize;
  std::size_t maxFiles = kMaxFiles;
  // What the log leaves free of its file system.
  DiskFloor::Rule keepFree;

  // The settings from NETSERVER_LOG_DIR, NETSERVER_LOG (all|events|off),
  // NETSERVER_LOG_BODY (a byte count), NETSERVER_LOG_UTC (0|1) and the three
  // of ParseDiskUse, read as Parse and ParseDiskUse read them; the lines
  // about values that cannot be read are added to `problems`. Thread safe
  // as long as no thread changes the environment meanwhile.
  static LogSettings FromEnvironment(std::string& problems);

  // The same from the values as text (null: not set). Spaces, tabs
  // and line ends around a value are ignored, and so is the case of the
  // words; an empty value counts as not set. A value that cannot be read
  // takes the more private reading (NETSERVER_LOG: events; NETSERVER_LOG_BODY:
  // 0; NETSERVER_LOG_UTC: 0, local time) and adds one line to `problems`.
  // Thread safe.
  static LogSettings Parse(const char* dir, const char* lines, const char* body, std::string& problems,
                           const char* utc = nullptr);

  // Reads NETSERVER_LOG_MAX_SIZE (bytes, kMinFileSize..kMaxFileSize),
  // NETSERVER_LOG_MAX_FILES (1..kMaxFiles) and NETSERVER_LOG_KEEP_FREE (a
  // percentage like "10%" below 100, or a byte count; 0 turns the floor
  // off) into these settings, null or empty leaving a field as it is, the
  // same way as Parse. A value that cannot be read or is out of bounds
  // leaves its field too and adds one line to `problems`. Thread safe.
  void ParseDiskUse(const char* maxSize, const char* files, const char* keepFree, std::string& problems);
};

}  // namespace NetServer
