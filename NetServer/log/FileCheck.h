// When the log file's sink compares its open file with the file at its
// path: at most once a second, at a write, so also at the first write after
// a pause. A file removed meanwhile (`rm`, or its dated folder removed)
// would otherwise swallow every line until the next rotation; one moved
// away still holds what was written to it. Each check costs two system
// calls (platform::AppendFile::PlaceAgainst).
//
// One thread at a time: the sink, under its lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "NetServer/platform/AppendFile.h"

namespace NetServer {

class FileCheck {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kEvery{1};

  // Starts the period at `now`: the file was just opened.
  void Opened(Clock::time_point now) {
    checkedAt = now;
    linesSinceCheck = 0;
  }

  // Before a write at `now`: kAtPath when no check is due or the open
  // `file` is still at `path`, else where it went. A clock set back counts
  // as due.
  platform::AppendFile::Place BeforeWrite(const platform::AppendFile& file, const platform::NativePath& path,
                                          Clock::time_point now);

  // After `lines` whole lines reached the file.
  void Wrote(std::uint64_t lines) { linesSinceCheck += lines; }

  // The lines written since the file was last found at its path: the ones
  // a removal found by BeforeWrite took with it.
  std::uint64_t LinesSinceCheck() const { return linesSinceCheck; }

 private:
  Clock::time_point checkedAt;
  std::uint64_t linesSinceCheck = 0;
};

}  // namespace NetServer
