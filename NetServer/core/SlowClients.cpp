/*
 * Picks the clients to close when outbound memory runs short, working only on the figures it is
 * given and closing nothing itself. Both methods pass over small holdings and clients that stalled
 * too briefly.
 */
#include "NetServer/core/SlowClients.h"

#include <algorithm>

namespace NetServer {

constexpr std::chrono::seconds SlowClients::kHold;

std::vector<std::size_t> SlowClients::Choose(const std::vector<Holder>& holders, std::size_t total, std::size_t lowMark,
                                             std::size_t smallHolding) {
  std::vector<std::size_t> slow;
  if (total <= lowMark) return slow;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (holders[i].bytes > smallHolding && holders[i].stalled >= kHold) slow.push_back(i);
  }
  std::stable_sort(slow.begin(), slow.end(),
                   [&](std::size_t a, std::size_t b) { return holders[a].bytes > holders[b].bytes; });
  std::size_t count = 0;
  // With a total of 100, a low mark of 60 and holdings of 30, 25 and 20, the first two go (70,
  // then 45) and the third is spared.
  while (count < slow.size() && total > lowMark) {
    const std::size_t bytes = holders[slow[count++]].bytes;
    // Stops at 0, since an unsigned difference would wrap around.
    total = bytes < total ? total - bytes : 0;
  }
  slow.resize(count);
  return slow;
}

std::size_t SlowClients::Largest(const std::vector<Holder>& holders, std::size_t smallHolding) {
  std::size_t largest = holders.size();
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (holders[i].bytes <= smallHolding || holders[i].stalled < kHold) continue;
    // holders.size() stands for none yet and is tested first, so it never serves as an index.
    if (largest == holders.size() || holders[i].bytes > holders[largest].bytes) largest = i;
  }
  return largest;
}

}  // namespace NetServer
