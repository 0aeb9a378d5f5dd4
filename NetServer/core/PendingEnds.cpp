#include "NetServer/core/PendingEnds.h"

#include <algorithm>
#include <utility>

namespace NetServer {

constexpr std::chrono::milliseconds PendingEnds::kRetryEvery;

PendingEnds::PendingEnds(Queue queue) : queue_(std::move(queue)) {}

void PendingEnds::Start(asio::io_context& io) {
  try {
    timer_ = std::make_unique<asio::steady_timer>(io);
  } catch (const std::exception&) {
    // Without a timer the kept ends are retried with the next Add or Retry.
  }
}

void PendingEnds::Reserve(std::size_t sessions) {
  const std::size_t need = kept_.size() + sessions;
  if (kept_.capacity() < need) kept_.reserve(std::max(need, 2 * kept_.capacity()));
}

void PendingEnds::Add(SessionId id) {
  Retry();
  if (kept_.empty()) {
    try {
      queue_(id);
      return;
    } catch (...) {
      // Kept below.
    }
  }
  try {
    kept_.push_back(id);  // within the room Reserve made for every registered session
  } catch (...) {
    return;  // beyond it: only a session never registered, whose end nobody waits for
  }
  Arm();
}

void PendingEnds::Retry() {
  std::size_t handed = 0;
  for (; handed < kept_.size(); ++handed) {
    try {
      queue_(kept_[handed]);
    } catch (...) {
      break;
    }
  }
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(handed));
  if (!kept_.empty()) Arm();
}

void PendingEnds::Cancel() {
  cancelled_ = true;
  if (timer_) timer_->cancel();
}

void PendingEnds::Arm() {
  if (armed_ || cancelled_ || !timer_) return;
  try {
    timer_->expires_after(kRetryEvery);
    timer_->async_wait([this](const asio::error_code& ec) {
      armed_ = false;
      if (!ec && !cancelled_) Retry();
    });
    armed_ = true;
  } catch (...) {
    // Retried with the next Add or Retry.
  }
}

}  // namespace NetServer
