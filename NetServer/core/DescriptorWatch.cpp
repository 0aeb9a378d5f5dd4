/*
 * Keeps a running estimate of open descriptors and turns it into a number of clients to close.
 * Start must run first, since a limit of zero makes Accepted return 0 at once. Accepted raises the
 * estimate, Closed lowers it, and a real count replaces it. Choose works apart from this state, on
 * the list it is given.
 */
#include "NetServer/core/DescriptorWatch.h"

#include <algorithm>

#include "NetServer/platform/Platform.h"

namespace NetServer {

constexpr std::chrono::milliseconds DescriptorWatch::kRecountEvery;
constexpr std::chrono::seconds DescriptorWatch::kRecountAlways;

void DescriptorWatch::Start() {
  limit_ = platform::DescriptorLimit();
  if (limit_ != 0) Count(std::chrono::steady_clock::now());
}

std::size_t DescriptorWatch::Count(std::chrono::steady_clock::time_point now) {
  counted_ = platform::OpenDescriptors();
  acceptedSince_ = 0;
  countedAt_ = now;
  return counted_;
}

std::size_t DescriptorWatch::Accepted(std::chrono::steady_clock::time_point now, std::size_t clients) {
  if (limit_ == 0) return 0;
  ++acceptedSince_;
  // Splitting the limit keeps the product from overflowing when the limit is huge: 1024 gives 10 *
  // 90 + 24 * 90 / 100 = 921.
  const std::size_t high = limit_ / 100 * kHighPercent + limit_ % 100 * kHighPercent / 100;
  const bool over = counted_ + acceptedSince_ >= high;
  if ((over && now - countedAt_ >= kRecountEvery) || now - countedAt_ >= kRecountAlways) Count(now);
  // Tested afresh, as a recount may have lowered the estimate. Past here it is at least high, so
  // subtracting low cannot wrap.
  if (counted_ + acceptedSince_ < high || 2 * clients < limit_) return 0;
  const std::size_t low = limit_ / 100 * kLowPercent + limit_ % 100 * kLowPercent / 100;
  return counted_ + acceptedSince_ - low;
}

std::size_t DescriptorWatch::Refused(std::size_t clients) {
  if (clients == 0) return 0;
  if (limit_ != 0) {
    if (2 * clients < limit_) return 0;
    const std::size_t low = limit_ / 100 * kLowPercent + limit_ % 100 * kLowPercent / 100;
    if (Count(std::chrono::steady_clock::now()) > low) return counted_ - low;
  }
  return std::max<std::size_t>(1, clients / 10);  // the system's limit, or none known
}

void DescriptorWatch::Closed(std::size_t count) {
  const std::size_t estimate = counted_ + acceptedSince_;
  // Folds both counters into one, stopping at zero; countedAt_ stays, so the next recount is not
  // put off.
  counted_ = estimate > count ? estimate - count : 0;
  acceptedSince_ = 0;
}

std::vector<std::size_t> DescriptorWatch::Choose(const std::vector<Client>& clients, std::size_t count) {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i].busy) chosen.push_back(i);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t a, std::size_t b) { return clients[a].idle > clients[b].idle; });
  if (chosen.size() > count) chosen.resize(count);
  return chosen;
}

}  // namespace NetServer
