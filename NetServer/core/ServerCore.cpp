#include "NetServer/core/ServerCore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "NetServer/platform/ModuleState.h"

namespace NetServer {

namespace {

// How long a core thread waits after a failure (out of memory) before it
// goes on, so that it does not spin while memory is short.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(10);

}  // namespace

constexpr std::chrono::seconds ServerCore::kGivenWayLineEvery;

// ---- construction -------------------------------------------------------

// Nothing that can throw runs once the setup's parts have been taken (the
// assignments of the body).
ServerCore::ServerCore(CoreSetup& setup)
    : lastError_(setup.lastError_),
      callbacks_(setup.callbacks_),
      options_(setup.options_),
      inbox_(*setup.ioContext_),
      outbox_(*setup.ioContext_),
      dispatcher_(life_, inbox_, outbox_, callbacks_, options_.deliverShort, *setup.ioContext_,
                  static_cast<Dispatcher::Sink&>(*this)),
      udp_(setup.udp_),
      limits_(options_, registry_, [this](const std::string& line) { Note(line); }),
      admission_(
          options_, registry_, limits_, stats_, [this](const std::string& line) { Note(line); },
          static_cast<Admission::Sink&>(*this)),
      pendingEnds_([this](SessionId id) { inbox_.End(id); }),
      drain_(*setup.ioContext_),
      outboundWatch_(outbound_, registry_, inbox_, life_, callbacks_, *setup.ioContext_),
      intake_(options_, setup.proxyHeaderWait_, stats_, admission_, static_cast<SessionOwner&>(*this), life_, drain_,
              callbacks_),
      ends_(registry_, reaper_, admission_, outboundWatch_, stats_, drain_, life_, callbacks_),
      drainer_(life_, drain_, threads_, acceptor_, admission_, registry_, reaper_, stats_, dispatcher_),
      threads_(life_, static_cast<CoreThreads::Owner&>(*this), callbacks_,
               setup.acceptor_ ? setup.acceptor_->LocalText() : std::string()) {
  localPort_ = setup.localPort_;
  ioContext_ = std::move(setup.ioContext_);
  acceptor_ = std::move(setup.acceptor_);
  setup.closed_ = true;
  setup.localPort_ = 0;
}

ServerCore::~ServerCore() {
  Stop();
  // On the finisher, which frees the core itself, there is nothing to join.
  if (!life_.OnOwnThread()) threads_.JoinFinisher();
}

// ---- accept chain -------------------------------------------------------

int ServerCore::Start(const std::function<void()>& started) {
  const char* refusal = !acceptor_ || life_.Stopping() ? kStartAfterStop
                        : !callbacks_.Complete()       ? "a callback is missing"
                        : started_                     ? "the server was already started"
                                                       : nullptr;
  if (refusal != nullptr) {
    lastError_ = refusal;
    return -1;
  }
  lastError_.clear();
  started_ = true;
  try {
    outbound_.SetBounds(options_.clientOutboundBytes, options_.totalOutboundBytes, &OutboundBudget::Process());
    outboundWatch_.Join();  // until Teardown
    acceptor_->Start(*this);
  } catch (...) {
    // Out of memory before the threads: the core is left stopped, as after
    // a failed StartThreads; the public object names the reason.
    Stop();
    return -1;
  }
  return StartThreads(started);
}

bool ServerCore::Accepting() const { return !life_.Stopping() && !drain_.Begun(); }

void ServerCore::Take(asio::ip::tcp::socket socket) {
  pendingEnds_.Retry();
  try {
    ReclaimIdle(descriptors_.Accepted(std::chrono::steady_clock::now(), registry_.Count()));
    intake_.Take(std::move(socket));
  } catch (const std::exception&) {
    // The peer went away before its address could be read, or memory ran
    // out; the socket is closed with it and no id is used.
    stats_.Vanished();
  }
}

void ServerCore::OutOfDescriptors() {
  try {
    ReclaimIdle(descriptors_.Refused(registry_.Count()));
  } catch (...) {
    // Out of memory as well: the accept's retry tries again.
  }
}

// Short of descriptors: the `count` clients idle longest in both
// directions are closed, each with a log line, as the idle timeout closes
// them; a client with messages waiting to be sent to it or for the host
// (held back, or queued in the inbox) is never chosen. I/O thread.
void ServerCore::ReclaimIdle(std::size_t count) {
  if (count == 0) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<DescriptorWatch::Client> clients;
  std::vector<std::shared_ptr<CNet_Session>> sessions;
  registry_.ForEachOpen([&](const std::shared_ptr<CNet_Session>& session) {
    if (session->ReadEnded()) return;  // its end is on its way
    std::chrono::steady_clock::time_point sent;
    const bool busy = session->ReadHeld() || session->Busy() || !session->SendIdle(sent);
    clients.push_back({now - std::max(session->LastReadAt(), sent), busy});
    sessions.push_back(session);
  });
  const std::vector<std::size_t> chosen = DescriptorWatch::Choose(clients, count);
  for (const std::size_t i : chosen) {
    char idle[32];
    std::snprintf(idle, sizeof idle, "%.1f", std::chrono::duration<double>(clients[i].idle).count());
    Note("Reclaimed:" + sessions[i]->Name() + ", idle " + idle + " s, descriptors short");
    sessions[i]->SetEndReason(CNet_Session::EndReason::kReclaimed);
    sessions[i]->Close();
  }
  descriptors_.Closed(chosen.size());
}

// I/O thread: Admission lets `session` in.
void ServerCore::Admit(std::shared_ptr<CNet_Session> session, std::string early) {
  pendingEnds_.Reserve(registry_.Count() + 1);  // its end can be kept without memory
  if (!registry_.Add(session)) {
    // Not expected: Admission found the name free, and ids never repeat.
    // Closed unreported all the same.
    session->Close();
    stats_.Duplicate();
    return;
  }
  // Its completions run on this thread, after this handler has returned.
  session->Start(std::move(early));
  const CallbackScope call(life_, Lifecycle::Callback::kConnected);
  if (call.Open() && callbacks_.conn) callbacks_.conn(session->Name());
}

std::size_t ServerCore::Received(CNet_Session& session) {
  stats_.MessagesIn(cut_.Count(), cut_.BodyBytes());
  try {
    return inbox_.Queue(session, cut_);
  } catch (...) {
    stats_.LostForMemory(cut_.Count());  // the session's read chain ends with it
    cut_.Clear();
    throw;
  }
}

// Never throws: an end the inbox cannot take now is kept and handed to it
// again (PendingEnds), so that the session is reported in any case.
void ServerCore::ReadEnded(CNet_Session& session) {
  if (!cut_.Empty()) {
    // Cut by a read that failed before it reached Received.
    stats_.MessagesIn(cut_.Count(), cut_.BodyBytes());
    stats_.LostForMemory(cut_.Count());
    cut_.Clear();
  }
  admission_.ReadEnded(session.Name());
  pendingEnds_.Add(session.Id());
}

void ServerCore::WriteTaken(std::shared_ptr<CNet_Session> session) { outbox_.Hand(std::move(session)); }

void ServerCore::Note(const std::string& line) const {
  if (callbacks_.note) callbacks_.note(line);
}

// ---- routing --------------------------------------------------------------

int ServerCore::Write(const std::string& ip, const char* data, int len) {
  return TryWrite(ip, data, len) == WriteOutcome::kQueued ? 0 : -1;
}

ServerCore::WriteOutcome ServerCore::TryWrite(const std::string& ip, const char* data, int len) {
  if (len < 0 || (data == nullptr && len > 0)) return WriteOutcome::kInvalid;
  if (life_.Stopping()) return WriteOutcome::kStopped;
  bool queued = false;
  bool open = false;
  bool ending = false;  // Disconnect has ended its sends
  try {
    open = registry_.WithOpen(ip, [&](CNet_Session& session) {
      queued = session.Send(data, static_cast<std::size_t>(len));  // copies at most 8192 bytes
      ending = !queued && session.SendsEnded();
    });
  } catch (const std::bad_alloc&) {
    outboundWatch_.RelieveShortage();
    throw;
  }
  if (!queued) {
    // The queue's memory could not be had (rather than the bounds refusing
    // the message): the largest stalled holder is closed.
    if (outbound_.TakeShortage()) outboundWatch_.RelieveShortage();
    if (!open || ending) return WriteOutcome::kUnknownClient;
    stats_.WriteRefused();
    return WriteOutcome::kRefused;
  }
  stats_.MessageOut(std::min<std::uint64_t>(static_cast<std::uint64_t>(len), kMaxBodySize));
  outbox_.Wrote();
  return WriteOutcome::kQueued;
}

// The close goes to the I/O thread, which owns the socket; posted under the
// registry's lock, so the I/O context still exists (Teardown empties the
// registry before it destroys the context). The end reason marks the
// session as closing: a second call, or one for a session whose read chain
// has ended already, finds it taken. Its sends end here, under its send
// lock, so a Write that returned 0 before is sent and one after is refused.
int ServerCore::Disconnect(const std::string& ip) {
  if (life_.Stopping()) return -1;
  bool closing = false;
  registry_.WithOpen(ip, [&](CNet_Session& session) {
    if (!session.SetEndReason(CNet_Session::EndReason::kHost)) return;
    session.EndSends();
    asio::post(*ioContext_, [s = session.shared_from_this()] { s->CloseAfterSending(); });
    closing = true;
  });
  return closing ? 0 : -1;
}

// ---- drain ----------------------------------------------------------------

ServerCore::DrainReport ServerCore::Drain(std::chrono::milliseconds timeout,
                                          const std::function<void(const DrainCounts&)>& begun) {
  return drainer_.Run(started_, timeout, begun);
}

void ServerCore::GetStats(NetServer_Stats& out) const {
  stats_.Fill(out);
  out.clients = registry_.Count();
  out.messages_given_way = outbound_.GivenWay();
  out.bytes_queued = outbound_.Total();
}

bool ServerCore::GetClientQueue(const std::string& ip, NetServer_ClientQueue& out) {
  if (life_.Stopping()) return false;
  return registry_.WithOpen(ip, [&](CNet_Session& session) {
    const CNet_Session::QueueState state = session.SendQueueState();
    out.messages = state.messages;
    out.bytes = state.bytes;
    out.given_way = state.givenWay;
  });
}

// ---- threads -------------------------------------------------------------

void ServerCore::RunDispatch() { dispatcher_.Run(); }

void ServerCore::RunReaper() {
  for (;;) {
    try {
      reaper_.Run();
      break;
    } catch (...) {
      // Out of memory: the sessions stay kept, and are released later.
    }
    std::this_thread::sleep_for(kPauseAfterFailure);
  }
}

// ---- lifecycle ----------------------------------------------------------

int ServerCore::StartThreads(const std::function<void()>& started) {
  // A stop entered inside the loader is completed by the I/O thread.
  try {
    // The threads run the library's code until Stop: keep it mapped even if
    // the host unloads the library without stopping.
    ModuleState::KeepLoadedUntilExit();
    outbox_.StartSenders();
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioContext_->get_executor());
    threads_.Create();
  } catch (const std::exception& e) {
    // Stopped again at once, none of the threads that exist having called
    // the host; they are joined here.
    threads_.Abort();
    try {
      lastError_ = std::string("cannot start the server's threads: ") + e.what();
    } catch (...) {
      lastError_.clear();  // the caller names the reason
    }
    return -1;
  }
  threads_.LetGo(started);
  return 0;
}

void ServerCore::RunIo() {
  try {
    acceptor_->PrepareRetry();  // before the first completion, which may need it
  } catch (...) {
    // Out of memory: made when it is needed.
  }
  limits_.Start(*ioContext_);
  admission_.Start(*ioContext_);
  pendingEnds_.Start(*ioContext_);
  descriptors_.Start();
  outboundWatch_.Start();
  // The work guard keeps run() from returning when the context has nothing
  // to do, so the thread sleeps instead of spinning until Stop.
  while (!life_.Stopping()) {
    try {
      ioContext_->run();
    } catch (...) {
      // A failing handler (out of memory, a system error) must not take
      // the server down; keep serving.
    }
    if (life_.Stopping()) break;
    ioContext_->restart();
    ResumeAccepting();
  }
}

// After a failing handler: an accept chain that could not be armed again
// goes on once memory is back, tried after a pause each time. I/O thread.
void ServerCore::ResumeAccepting() {
  while (acceptor_->Stalled() && Accepting()) {
    std::this_thread::sleep_for(kPauseAfterFailure);
    try {
      acceptor_->Resume();
    } catch (...) {
      // Still out of memory.
    }
  }
}

void ServerCore::Stop() { threads_.Stop(nullptr); }

void ServerCore::Release() { threads_.Release(); }

void ServerCore::Free() { delete this; }

// Every core thread has ended (but the finisher, which runs this).
void ServerCore::ThreadsEnded(DrainCounts* left) {
  outbox_.StopSenders();  // its threads never call the host
  if (left != nullptr) *left = drainer_.CountLeft();
  ends_.NoteStopped();
  Teardown();
}

// Tells every core thread to end; none is waited for.
void ServerCore::SignalEnd() {
  // Once they return nothing more is posted to the I/O context for writes
  // or a drain, and a drain's wait has ended.
  outbox_.Close();
  drain_.Cancel();
  if (threads_.HasIoThread()) {
    // The acceptor belongs to the I/O thread while it runs.
    asio::post(*ioContext_, [this] {
      acceptor_->Close();
      limits_.Cancel();
      admission_.Cancel();
      pendingEnds_.Cancel();
    });
  }
  reaper_.Close();
  inbox_.Close();
  ioContext_->stop();
  udp_->Close();
}

// Releases everything that lives on the I/O context, then the context.
// Runs when no core thread uses the context any more.
void ServerCore::Teardown() {
  // First: another server's choice may be listing this one's clients.
  outboundWatch_.Leave();
  udp_->Reset();
  limits_.Reset();
  admission_.Reset();
  pendingEnds_.Reset();
  drain_.Reset();
  outboundWatch_.Reset();
  acceptor_.reset();
  localPort_ = 0;
  admission_.Clear();  // the connections waiting are closed unreported
  registry_.Clear();   // sockets close without any disconnect callback being called
  reaper_.Clear();
  outbox_.Clear();
  work_.reset();
  ioContext_.reset();  // drops pending operations and the sessions they held
  inbox_.Clear();      // undelivered messages are dropped
}

// ---- UDP broadcaster ----------------------------------------------------

int ServerCore::InitUdp(unsigned short port) {
  if (life_.Stopping()) {
    lastError_ = "the server was stopped";
    return -1;
  }
  if (udp_->Open(port, lastError_) != 0) return -1;
  lastError_.clear();
  return 0;
}

int ServerCore::UdpBroadcast(const std::string& s) { return life_.Stopping() ? -1 : udp_->Broadcast(s); }

}  // namespace NetServer
