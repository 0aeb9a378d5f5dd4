#include "NetServer/core/Drainer.h"

#include <vector>

#include "NetServer/NetServerStats.h"
#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

Drainer::Drainer(Lifecycle& life, DrainWatch& drain, CoreThreads& threads, std::unique_ptr<Acceptor>& acceptor,
                 Admission& admission, SessionRegistry& registry, Reaper& reaper, const ServerStats& stats,
                 const Dispatcher& dispatcher)
    : life_(life),
      drain_(drain),
      threads_(threads),
      acceptor_(acceptor),
      admission_(admission),
      registry_(registry),
      reaper_(reaper),
      stats_(stats),
      dispatcher_(dispatcher) {}

// Nothing after the drain has begun may throw: the stop must follow.
DrainReport Drainer::Run(bool started, std::chrono::milliseconds timeout,
                         const std::function<void(const DrainCounts&)>& begun) {
  DrainReport report;
  if (!started || life_.OnOwnThread() || life_.Stopping() || !drain_.Begin()) return report;
  report.begun = true;
  const auto startedAt = std::chrono::steady_clock::now();
  report.atStart = CountLeft();
  if (begun) {
    try {
      begun(report.atStart);
    } catch (...) {
    }
  }
  try {
    drain_.Post([this] { Begin(); });  // not once a Stop has begun
  } catch (...) {
    // Out of memory: nothing drains, and the wait runs out.
  }
  report.complete = drain_.Wait(startedAt + timeout);
  report.stopped = !report.complete && life_.Stopping();
  report.left = CountLeft();  // the stop counts again when it is this call that completes it
  threads_.Stop(&report.left);
  report.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt);
  return report;
}

// I/O thread: the drain's first step. The listener goes, so that a new
// connection is refused (and a balancer's health check sees the server
// go); every client stops being read, its end queued behind its messages.
// A client whose end is on its way already (its peer's end of file, a
// close of the server's, Disconnect) ends as it would have. Then the watch
// waits for every end and every close.
void Drainer::Begin() {
  acceptor_->Close();
  admission_.Clear();  // the connections waiting for a name: closed, never reported
  std::vector<std::shared_ptr<CNet_Session>> sessions;
  registry_.ForEachOpen([&](const std::shared_ptr<CNet_Session>& session) { sessions.push_back(session); });
  for (const auto& session : sessions) {
    if (session->SetEndReason(CNet_Session::EndReason::kDrain)) session->StopReading();
  }
  drain_.Watch([this] { return Drained(); });
}

// I/O thread, between its other handlers: every end has been reported
// (SessionEnds removes the session, and its disconnect callback has
// returned, in one handler) and every session that was still sending has
// closed.
bool Drainer::Drained() { return registry_.Count() == 0 && reaper_.Open().empty(); }

DrainCounts Drainer::CountLeft() noexcept {
  DrainCounts counts;
  NetServer_Stats stats{};
  stats_.Fill(stats);
  const std::uint64_t handled = dispatcher_.Handled() + stats.messages_lost_memory;
  counts.toDeliver = stats.messages_in > handled ? stats.messages_in - handled : 0;
  counts.clients = registry_.Count();
  registry_.ForEachOpen([&](const std::shared_ptr<CNet_Session>& session) { counts.toSend += session->QueuedCount(); });
  try {
    for (const auto& session : reaper_.Open()) counts.toSend += session->QueuedCount();
  } catch (...) {
  }
  return counts;
}

}  // namespace NetServer
