// Where a registered client's end is reported: once, after its last
// message, with the line that says why, and where the clients a stop drops
// are named.
#pragma once

#include <cstdint>
#include <string>

#include "NetServer/core/Admission.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/DrainWatch.h"
#include "NetServer/core/Lifecycle.h"
#include "NetServer/core/OutboundWatch.h"
#include "NetServer/core/Reaper.h"
#include "NetServer/core/ServerStats.h"
#include "NetServer/core/SessionRegistry.h"

namespace NetServer {

// A session's read chain ends (whatever ended it: the peer, an error, or a
// Close on the I/O thread for a reason of the server's) by queuing its end
// in the inbox behind its messages; the dispatch thread has the I/O thread
// report it once it has delivered them (Report). A peer that only ended its
// sending side, and a client the drain stopped reading, have been served
// until then; what was queued for them still goes out (FinishSending), and
// then they are closed and retired (Reaper).
//
// Threads: the I/O thread, but for NoteStopped. No lock of its own.
class SessionEnds final {
 public:
  // Keeps references to every part. Host thread.
  SessionEnds(SessionRegistry& registry, Reaper& reaper, Admission& admission, OutboundWatch& outboundWatch,
              ServerStats& stats, const DrainWatch& drain, Lifecycle& life, const Callbacks& callbacks);

  SessionEnds(const SessionEnds&) = delete;
  SessionEnds& operator=(const SessionEnds&) = delete;

  // Reports the end of session `id`: removes it from the registry, writes
  // its untold "Gave way" count and the line of its end reason (the ends
  // that had no line when they were closed), retires it and calls the
  // disconnect callback with no lock held (a Write from inside it returns
  // -1 instead of deadlocking). A connection of the same name that waits
  // for this end (Admission) is admitted right after, so its ConnFunc
  // follows this DisConnFunc. Nothing when it was reported already. I/O
  // thread.
  void Report(SessionId id);

  // The clients whose end is not reported (the teardown drops them): a
  // line each for the first EndLine::kStopNamed, one count for the rest.
  // Once the core's threads have ended. Throws nothing; out of memory the
  // lines are lost.
  void NoteStopped() noexcept;

 private:
  void Note(const std::string& line) const;

  SessionRegistry& registry_;
  Reaper& reaper_;
  Admission& admission_;
  OutboundWatch& outboundWatch_;
  ServerStats& stats_;
  const DrainWatch& drain_;
  Lifecycle& life_;
  const Callbacks& callbacks_;
};

}  // namespace NetServer
