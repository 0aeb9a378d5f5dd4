#include "NetServer/core/SessionEnds.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/core/EndLine.h"

namespace NetServer {

SessionEnds::SessionEnds(SessionRegistry& registry, Reaper& reaper, Admission& admission, OutboundWatch& outboundWatch,
                         ServerStats& stats, const DrainWatch& drain, Lifecycle& life, const Callbacks& callbacks)
    : registry_(registry),
      reaper_(reaper),
      admission_(admission),
      outboundWatch_(outboundWatch),
      stats_(stats),
      drain_(drain),
      life_(life),
      callbacks_(callbacks) {}

void SessionEnds::Report(SessionId id) {
  std::shared_ptr<CNet_Session> session = registry_.Remove(id);
  if (!session) return;  // reported already
  try {
    // A drain bounds the ends by its own timeout, and its stop drops (and
    // counts) what is left then.
    if (drain_.Begun()) {
      session->FinishSending(std::chrono::steady_clock::time_point::max());
    } else {
      session->FinishSending();
    }
  } catch (...) {
    session->Close();  // out of memory for the limit's timer: what is queued is dropped
  }
  // The entry is gone before the host hears of it.
  const std::string name = session->Name();
  // No message gives way any more: the count not yet told comes before
  // its end (a line out of memory is lost, the end is not).
  if (const std::uint64_t untold = session->TakeGivenWay(std::chrono::steady_clock::now(), std::chrono::seconds(0))) {
    try {
      outboundWatch_.NoteGaveWay(name, untold);
    } catch (...) {
    }
  }
  // Why it ended, just before its DisConn: line, for the ends that had no
  // line when they were closed. Only those build a line.
  const CNet_Session::EndReason reason = session->GetEndReason();
  stats_.Ended(reason);
  try {
    if (reason == CNet_Session::EndReason::kMemory) {
      Note("Out of memory:" + name + ", closed");
    } else if (reason != CNet_Session::EndReason::kPeer) {
      const std::string line = EndLine::Before(name, reason, session->GetFailure());
      if (!line.empty()) Note(line);
    }
  } catch (...) {
    // The line is lost; the counts tell.
  }
  try {
    reaper_.Retire(std::move(session));
  } catch (...) {
    // Out of memory: released here, its socket closed already.
  }
  {
    const CallbackScope call(life_, Lifecycle::Callback::kDisconnected);
    if (call.Open() && callbacks_.disConn) callbacks_.disConn(name);
  }
  if (!life_.Stopping() && !drain_.Begun()) admission_.Ended(name);
}

void SessionEnds::NoteStopped() noexcept {
  try {
    std::vector<std::string> named;
    std::size_t more = 0;
    registry_.ForEach([&](const std::shared_ptr<CNet_Session>& session) {
      if (named.size() < EndLine::kStopNamed) {
        named.push_back(session->Name());
      } else {
        ++more;
      }
    });
    for (const std::string& name : named) Note(EndLine::Stopped(name));
    if (more != 0) Note(EndLine::StoppedMore(more));
  } catch (...) {
  }
}

void SessionEnds::Note(const std::string& line) const {
  if (callbacks_.note) callbacks_.note(line);
}

}  // namespace NetServer
