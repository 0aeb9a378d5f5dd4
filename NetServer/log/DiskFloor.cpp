/*
 * Holds back log writing while the folder's file system has less free space than the rule keeps.
 * Allows answers from the state in `stopped` and has CheckNow measure again only when a check is
 * due.
 */
#include "NetServer/log/DiskFloor.h"

#include <cstdio>
#include <utility>

#include "NetServer/platform/Platform.h"

namespace NetServer {

constexpr std::size_t DiskFloor::kCheckEvery;
constexpr std::chrono::seconds DiskFloor::kStoppedCheck;

std::uint64_t DiskFloor::FloorBytes(const Rule& rule, std::uint64_t total) {
  std::uint64_t keep = rule.amount;
  // 7 percent of 1050 is 10 * 7 plus 50 * 7 / 100, so 70 + 3 = 73, rounded down.
  if (rule.unit == Rule::Unit::kPercent) {
    // In two steps, so that no file system size overflows.
    keep = rule.amount >= 100 ? total : total / 100 * rule.amount + total % 100 * rule.amount / 100;
  }
  // A cap of 0 means no cap.
  return rule.cap != 0 && keep > rule.cap ? rule.cap : keep;
}

DiskFloor::DiskFloor(const std::string& folder, const Rule& rule, RemoveOldest removeOldest)
    : folder(folder), rule(rule), removeOldest(std::move(removeOldest)) {}

bool DiskFloor::CheckNow(Clock::time_point now) {
  // Both are reset before the early returns, so a failed measurement also waits its turn.
  checkedAt = now;
  sinceCheck = 0;
  if (rule.amount == 0) return true;
  std::uint64_t available = 0, total = 0;
  // A file system that cannot be measured is left to the writes to find out.
  if (!platform::DiskSpace(folder, available, total)) return !stopped;
  const std::uint64_t keep = FloorBytes(rule, total);
  while (available < keep && removeOldest && removeOldest()) {
    if (!platform::DiskSpace(folder, available, total)) break;
  }
  const bool below = available < keep;
  // Only a change of state prints, not every check.
  if (below && !stopped) {
    std::fprintf(stderr,
                 "NetServer: the log stops writing into %s: %llu bytes free, below the %llu kept free "
                 "(NETSERVER_LOG_KEEP_FREE); its lines are counted until there is space\n",
                 folder.c_str(), static_cast<unsigned long long>(available), static_cast<unsigned long long>(keep));
  } else if (!below && stopped) {
    std::fprintf(stderr, "NetServer: the log writes into %s again: %llu bytes free\n", folder.c_str(),
                 static_cast<unsigned long long>(available));
  }
  stopped = below;
  return !stopped;
}

bool DiskFloor::Allows(std::size_t bytes, Clock::time_point now) {
  // While stopped, time decides, as no bytes are counted then. A `now` before the last check is
  // due at once, or a clock set back would prolong the stop.
  if (stopped ? now - checkedAt >= kStoppedCheck || now < checkedAt : sinceCheck >= kCheckEvery) CheckNow(now);
  if (!stopped) sinceCheck += bytes;
  return !stopped;
}

}  // namespace NetServer
