// Base logger: a level threshold and two virtual operations. Its own Output
// writes one coloured line per message to standard output; the file logger
// (Log) replaces both operations.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

class logger {
 public:
  // Plain integer values; any int may be passed, values outside 1..5 have no
  // word and no colour.
  enum LogLevelType : int {
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_FATAL = 5,
  };

  // Threshold 1: every level from LOG_DEBUG up is printed. Any thread.
  logger();

  // Stores the threshold without any range test. Any thread, but not
  // synchronised with concurrent Output calls of the same object: set it
  // before the logger is shared.
  virtual void SetLevel(LogLevelType level);

  // Writes "[word][YYYY-MM-DD HH:MM:SS.mmm]-text" to standard output, preceded
  // by the level's colour sequence and followed by ESC "[0m" and a line feed,
  // when `level` >= the threshold. `text` is printed as it is, never used as a
  // format. Thread safe (lines of concurrent callers may interleave between
  // the colour sequence and the line).
  virtual void Output(LogLevelType level, const std::string& text);

  // Virtual so that a derived logger is destroyed as itself however it is
  // held. Declared after the two operations to keep them in the first slots.
  // Any thread that holds the last reference.
  virtual ~logger();

  // printf-style formatting of `format` with `args`, then Output(level, text).
  // Null or empty `format`: nothing happens. A formatting error gives an
  // empty text. `args` is left unread; the caller still owns and ends it.
  // Thread safe as far as the derived Output is.
  void Printf(LogLevelType level, const char* format, va_list args);

  // The console time stamp for one clock reading in 100 ns ticks since the
  // epoch: local "YYYY-MM-DD HH:MM:SS" of the reading's seconds, "." and the
  // reading's millisecond within that second as three digits. Thread safe.
  static std::string FormatTimeStamp(std::uint64_t ticks100ns);

 protected:
  int level;
};
