// The drain of one core: its clients ended in order, then the stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "NetServer/core/Acceptor.h"
#include "NetServer/core/Admission.h"
#include "NetServer/core/CoreThreads.h"
#include "NetServer/core/Dispatcher.h"
#include "NetServer/core/DrainCounts.h"
#include "NetServer/core/DrainWatch.h"
#include "NetServer/core/Lifecycle.h"
#include "NetServer/core/Reaper.h"
#include "NetServer/core/ServerStats.h"
#include "NetServer/core/SessionRegistry.h"

namespace NetServer {

// Run (a host thread) counts what is there, posts the first step to the
// I/O thread and waits (DrainWatch); that step closes the listener and the
// connections waiting for a name, and stops reading every client, whose end
// is then queued behind its messages and reported as any (SessionEnds). The
// wait ends once every end has been reported and every session still
// sending has closed, or at the timeout; the stop follows either way
// (CoreThreads), and drops what is left. No lock of its own: DrainWatch has
// one.
class Drainer final {
 public:
  // Keeps references to every part; `acceptor` is the core's, present until
  // the teardown. Host thread.
  Drainer(Lifecycle& life, DrainWatch& drain, CoreThreads& threads, std::unique_ptr<Acceptor>& acceptor,
          Admission& admission, SessionRegistry& registry, Reaper& reaper, const ServerStats& stats,
          const Dispatcher& dispatcher);

  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  // The drain (see ServerCore::Drain); `started` whether the core's Start
  // succeeded. Returns how it went; refused (begun false, nothing done) when
  // not started, stopped or stopping, drained before, or on a core thread.
  // Throws nothing. Host thread.
  DrainReport Run(bool started, std::chrono::milliseconds timeout,
                  const std::function<void(const DrainCounts&)>& begun);

  // Clients not reported, messages not delivered and messages queued: exact
  // once the core's threads have ended, a glimpse while they run. Out of
  // memory the sessions still sending after their end are not counted. Any
  // thread.
  DrainCounts CountLeft() noexcept;

 private:
  void Begin();
  bool Drained();

  Lifecycle& life_;
  DrainWatch& drain_;
  CoreThreads& threads_;
  std::unique_ptr<Acceptor>& acceptor_;  // I/O thread while it runs
  Admission& admission_;
  SessionRegistry& registry_;
  Reaper& reaper_;
  const ServerStats& stats_;
  const Dispatcher& dispatcher_;
};

}  // namespace NetServer
