/*
 * Turns the reason a registered client ended into one added count and copies the counts out for
 * the host. Connections that never got registered are counted by the inline methods of the class
 * instead, so the two groups do not overlap. Threads may go on adding while Fill reads.
 */
#include "NetServer/core/ServerStats.h"

namespace NetServer {

void ServerStats::Ended(CNet_Session::EndReason reason) {
  switch (reason) {
    case CNet_Session::EndReason::kPeer:
      Add(peer_);
      return;
    case CNet_Session::EndReason::kIdle:
      Add(idle_);
      return;
    case CNet_Session::EndReason::kFrame:
      Add(frame_);
      return;
    case CNet_Session::EndReason::kSlow:
      Add(slow_);
      return;
    // Both reasons share one count, so the stats cannot tell them apart.
    case CNet_Session::EndReason::kHost:
    case CNet_Session::EndReason::kDrain:
      Add(host_);
      return;
    case CNet_Session::EndReason::kReclaimed:
      Add(reclaimed_);
      return;
    case CNet_Session::EndReason::kReplaced:
      Add(duplicate_);
      return;
    case CNet_Session::EndReason::kNone:  // a read chain always gives one; counted as an error all the same
    case CNet_Session::EndReason::kError:
    case CNet_Session::EndReason::kMemory:
      Add(error_);
      return;
  }
}

void ServerStats::Fill(NetServer_Stats& out) const {
  out.accepted = Get(accepted_);
  out.closed_peer = Get(peer_);
  out.closed_error = Get(error_);
  out.closed_idle = Get(idle_);
  out.closed_frame = Get(frame_);
  out.closed_slow = Get(slow_);
  out.closed_refused = Get(refused_);
  out.closed_duplicate = Get(duplicate_);
  out.closed_host = Get(host_);
  out.closed_balancer = Get(balancer_);
  out.closed_reclaimed = Get(reclaimed_);
  // Summed from the values just copied, not from a second read of the counters, so the total
  // matches its parts even while others add: 3 peer ends and 2 idle ones give 5.
  out.closed = out.closed_peer + out.closed_error + out.closed_idle + out.closed_frame + out.closed_slow +
               out.closed_refused + out.closed_duplicate + out.closed_host + out.closed_balancer + out.closed_reclaimed;
  out.messages_in = Get(messagesIn_);
  out.bytes_in = Get(bytesIn_);
  out.messages_out = Get(messagesOut_);
  out.bytes_out = Get(bytesOut_);
  out.writes_refused = Get(writesRefused_);
  out.messages_lost_memory = Get(lostMemory_);
}

}  // namespace NetServer
