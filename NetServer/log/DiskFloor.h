// The free space the log leaves on its file system. Below the floor the log
// stops writing (the sink counts the lines it drops) until there is space
// again; the log's own oldest numbered files may go first to stay above it.
//
// The space is measured when the file is opened or about to be rotated, at
// least once every kCheckEvery bytes let through, and while stopped at most
// once every kStoppedCheck, when a line would be written. Not thread safe:
// its owner's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace NetServer {

class DiskFloor {
 public:
  using Clock = std::chrono::system_clock;

  // How much of the file system stays free: a share of its size in percent,
  // or a byte count, in either case at most `cap` bytes (0: no cap). An
  // amount of 0 means no floor.
  struct Rule {
    enum class Unit { kPercent, kBytes };
    Unit unit = Unit::kPercent;
    std::uint64_t amount = 15;
    std::uint64_t cap = std::uint64_t{4} << 30;

    static Rule Percent(std::uint64_t percent) { return Rule{Unit::kPercent, percent, 0}; }
    static Rule Bytes(std::uint64_t bytes) { return Rule{Unit::kBytes, bytes, 0}; }
    static Rule Off() { return Bytes(0); }
  };

  static constexpr std::size_t kCheckEvery = 1 << 20;
  static constexpr std::chrono::seconds kStoppedCheck{1};

  // The bytes `rule` keeps free on a file system of `total` bytes; 0: no
  // floor. Any thread.
  static std::uint64_t FloorBytes(const Rule& rule, std::uint64_t total);

  // Removes the log's oldest numbered file; false when there is none or it
  // could not be removed.
  using RemoveOldest = std::function<bool()>;

  // For the log whose files are in `folder` (UTF-8 on Windows). Measures
  // nothing yet. Any thread.
  DiskFloor(const std::string& folder, const Rule& rule, RemoveOldest removeOldest);

  // Measures now (the file was opened, or is about to be rotated), removing
  // the oldest numbered files while that lifts the space above the floor,
  // and returns whether lines may be written. A stop, and the end of one,
  // is said once on standard error. The owner's thread.
  bool CheckNow(Clock::time_point now);

  // Whether a line of `bytes` may be written; measures again when due (see
  // above). The owner's thread.
  bool Allows(std::size_t bytes, Clock::time_point now);

  // Whether the last measurement stopped the writing. The owner's thread.
  bool Stopped() const { return stopped; }

 private:
  const std::string folder;
  const Rule rule;
  const RemoveOldest removeOldest;
  bool stopped = false;
  std::uint64_t sinceCheck = 0;  // bytes let through since the last measurement
  Clock::time_point checkedAt;
};

}  // namespace NetServer
