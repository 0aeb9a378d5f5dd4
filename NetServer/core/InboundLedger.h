// The count of received messages not yet handed to the host, per session
// and in total, and the sessions that stopped reading because of it (the
// rules are in InboundLimits.h).
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/core/InboundLimits.h"

namespace NetServer {

// Not thread safe: the inbox keeps it under its lock. A session's own
// counts (its Share) live with the rest of what the inbox keeps for it, so
// counting allocates nothing. Sessions are held weakly, so a parked session
// that goes away is simply forgotten.
class InboundLedger {
 public:
  // What is counted for one session.
  struct Share {
    std::size_t bytes = 0;
    std::size_t messages = 0;
  };

  // Counts `bytes` and `messages` more for a session, and in the total.
  void Charge(Share& share, std::size_t bytes, std::size_t messages);

  // Counts `bytes` and `messages` less (delivered); `share` is null once the
  // session's counts are gone, and only the total changes then.
  void Release(Share* share, std::size_t bytes, std::size_t messages);

  // Bytes a session with `share` and `replies` waiting to be sent may read
  // now: 0 at or above any high mark, else what is left below its own byte
  // mark and below the reply bound for frames of kReadFrameFloor bytes, at
  // least a whole frame and at most SessionOwner::kMaxRead.
  std::size_t Room(const Share& share, const CNet_Session::Replies& replies) const;

  // Records that `session` stopped reading.
  void Park(const std::shared_ptr<CNet_Session>& session);

  // Forgets `session` as parked and returns true when it is parked and may
  // read again (see TakeResumable); false otherwise. `share` is its Share.
  bool Unpark(CNet_Session& session, const Share& share);

  // Moves every parked session that may read again (its own bytes and its
  // replies at their low marks or below, the total at kTotalInboundLow or
  // below) into `out`;
  // `shareOf(id)` gives a session's Share. A session that only its replies
  // hold is left watching them (CNet_Session::WatchReplies).
  template <typename ShareOf>
  void TakeResumable(std::vector<std::shared_ptr<CNet_Session>>& out, ShareOf&& shareOf);

  // Bytes counted for all sessions together.
  std::size_t Total() const { return total_; }

  // Forgets every count and every parked session.
  void Clear();

 private:
  // Whether a parked session may read again: false while inbound counts
  // hold it (a later delivery looks again), or its replies do, which it is
  // then set to watch before they are looked at a last time.
  bool MayResume(CNet_Session& session, const Share& own) const;

  std::unordered_map<SessionId, std::weak_ptr<CNet_Session>> parked_;
  std::size_t total_ = 0;
};

template <typename ShareOf>
void InboundLedger::TakeResumable(std::vector<std::shared_ptr<CNet_Session>>& out, ShareOf&& shareOf) {
  // Nobody may read again before the total is down to its low mark; after
  // that, every parked session is looked at (a few loads each), also those
  // that only their replies hold.
  if (parked_.empty() || total_ > kTotalInboundLow) return;
  // Room first: a session leaves the parked ones only once it is in `out`.
  out.reserve(out.size() + parked_.size());
  for (auto it = parked_.begin(); it != parked_.end();) {
    std::shared_ptr<CNet_Session> session = it->second.lock();
    if (session && !MayResume(*session, shareOf(it->first))) {
      ++it;
      continue;
    }
    if (session) out.push_back(std::move(session));
    it = parked_.erase(it);
  }
}

}  // namespace NetServer
