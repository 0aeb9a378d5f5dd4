#include "NetServer/core/ServerCore.h"

#include <chrono>
#include <string>
#include <utility>

#include "NetServer/platform/ModuleState.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Receive callbacks after which the dispatch thread hands on the replies
// they wrote (Outbox route 4).
constexpr std::size_t kHandOnEvery = 64;

// Receive callbacks after which the dispatch thread reports the messages
// delivered, so that a session held back by the inbox resumes soon after
// it has been drained.
constexpr std::size_t kReportDeliveredEvery = 16;

// Errors that concern only the connection being accepted: drop it and
// accept the next one at once.
bool IsPerConnectionError(const asio::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::timed_out || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == std::errc::protocol_error;
}

}  // namespace

// ---- construction -------------------------------------------------------

ServerCore::ServerCore(std::string openError)
    : ioContext_(std::make_unique<asio::io_context>()),
      lastError_(std::move(openError)),
      inbox_(*ioContext_),
      outbox_(*ioContext_),
      udp_(*ioContext_) {}

ServerCore::ServerCore(const std::string& ip, int port) : ServerCore(std::string()) {
  const asio::ip::address_v4 address = asio::ip::make_address_v4(ip);  // IPv4 text only
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*ioContext_, endpoint, /*reuse_address=*/true);
  acceptRetry_ = std::make_unique<asio::steady_timer>(*ioContext_);
  localPort_ = acceptor_->local_endpoint().port();
}

ServerCore::~ServerCore() {
  Stop();
  // A Stop made from a core thread finishes on that thread; wait for it.
  if (selfStopper_.load() != std::thread::id()) {
    std::unique_lock<std::mutex> lock(exitMutex_);
    exitCond_.wait(lock, [this] { return exitDone_; });
  }
}

void ServerCore::SetSlots(Slots slots) { slots_ = std::move(slots); }

// ---- accept chain -------------------------------------------------------

int ServerCore::StartAccept() {
  if (!acceptor_) return -1;  // never opened: lastError_ says why
  const char* refusal = !slots_.recv || !slots_.conn || !slots_.disConn ? "a callback is missing"
                        : started_                                      ? "the server was already started"
                        : stopFlag_.load()                              ? "the server was stopped"
                                                                        : nullptr;
  if (refusal != nullptr) {
    lastError_ = refusal;
    return -1;
  }
  lastError_.clear();
  started_ = true;
  AcceptNext();
  return 0;
}

void ServerCore::AcceptNext() {
  // First call on the host thread before the I/O thread exists, later ones
  // from completions on the I/O thread: never two threads at once.
  acceptor_->async_accept(
      [this](const asio::error_code& ec, asio::ip::tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void ServerCore::OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (stopFlag_.load()) return;  // Stop closed the acceptor: the chain ends here
  if (ec) {
    if (IsPerConnectionError(ec)) {
      AcceptNext();
    } else {
      TakeWaitingSynchronously();
      RetryAcceptLater();  // out of descriptors or buffers, or unknown: no busy loop
    }
    return;
  }
  // Re-arm first: its completion cannot run before this handler returns,
  // and nothing below (a peer gone, a throwing slot) can end the chain.
  AcceptNext();
  try {
    Register(std::move(socket));
  } catch (const std::system_error&) {
    // The peer went away before its address could be read; the socket is
    // closed with it and no id is used.
  }
}

// Takes the connections waiting in the backlog with non-blocking
// synchronous accepts, when the asynchronous accept failed for a reason
// that is not the connection's own. Under Wine, once a waiting connection
// has been reset, every asynchronous accept fails with an unexpected
// network error (ERROR_UNEXP_NET_ERR) and that connection is never taken
// off the backlog, so the server would accept nothing again; a plain
// accept takes it and the ones behind it. Elsewhere (out of descriptors,
// for instance) the first accept fails too and the timer retries. Bounded
// per call so that the I/O thread is not held for long.
void ServerCore::TakeWaitingSynchronously() {
  asio::error_code ec;
  acceptor_->non_blocking(true, ec);
  if (ec) return;
  for (int i = 0; i < 256; ++i) {
    asio::ip::tcp::socket socket(*ioContext_);
    acceptor_->accept(socket, ec);
    if (ec) {
      if (IsPerConnectionError(ec) && ec != asio::error::would_block && ec != asio::error::try_again) continue;
      break;  // nothing waiting, or out of descriptors
    }
    try {
      Register(std::move(socket));
    } catch (const std::system_error&) {
      // The peer went away before its address could be read.
    }
  }
  acceptor_->non_blocking(false, ec);
}

void ServerCore::RetryAcceptLater() {
  acceptRetry_->expires_after(kAcceptRetryDelay);
  acceptRetry_->async_wait([this](const asio::error_code& ec) {
    if (!ec && !stopFlag_.load()) AcceptNext();
  });
}

// I/O thread (or before it exists): the only writer of lastSessionId_.
void ServerCore::Register(asio::ip::tcp::socket socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // So that a client that vanished without closing is noticed and can
  // connect again.
  platform::EnableKeepAlive(static_cast<std::uintptr_t>(socket.native_handle()));

  // The session reads the peer's address; it throws when the peer is gone,
  // and the id is then not used.
  const SessionId id = lastSessionId_.load() + 1;
  auto session = std::make_shared<CNet_Session>(
      std::move(socket), id,
      [this, id](const std::string& from, const char* body, std::uint32_t length) {
        inbox_.Add(id, from, body, length);
      },
      [this](SessionId closed) { OnSessionClosed(closed); }, &outbox_, &inbox_);
  lastSessionId_.store(id);

  const bool added = registry_.Add(session);
  // Its completions run on this thread, after this handler has returned.
  session->Start();
  if (!added) {
    // The earlier connection wins. The rejected one is never reported; its
    // aborted read, if the inbox let it start one, ends its chain and finds
    // no registry entry.
    session->Close();
    reaper_.Retire(std::move(session));
    return;
  }
  if (slots_.conn) slots_.conn(session->Ip());
}

void ServerCore::OnSessionClosed(SessionId id) {
  std::shared_ptr<CNet_Session> session = registry_.Remove(id);
  if (!session) return;  // a rejected duplicate, never registered
  // The entry is gone before the host hears of it, and the slot runs with
  // no lock held: a Write from inside it returns -1 instead of deadlocking.
  const std::string ip = session->Ip();
  reaper_.Retire(std::move(session));
  if (slots_.disConn) slots_.disConn(ip);
}

// ---- routing --------------------------------------------------------------

int ServerCore::Write(const std::string& ip, const char* data, int len) {
  if (len < 0 || (data == nullptr && len > 0) || stopFlag_.load()) return -1;
  const bool queued = registry_.WithOpen(ip, [&](CNet_Session& session) {
    session.Send(data, static_cast<std::size_t>(len));  // copies at most 8192 bytes
  });
  if (!queued) return -1;
  // In the receive slot of the last message at hand the reply goes out at
  // once, from here, ahead of the slot's log line.
  outbox_.SendGatheredIfLast();
  return 0;
}

// ---- dispatch -------------------------------------------------------------

void ServerCore::DispatchLoop() {
  outbox_.BeginDispatch();
  Inbox::Batch batch;
  while (!stopFlag_.load() && inbox_.Take(batch)) {
    std::size_t sinceHandOn = 0;
    std::size_t reported = 0;  // messages of the batch reported delivered
    const std::size_t count = batch.Size();
    for (std::size_t i = 0; i < count; ++i) {
      if (stopFlag_.load()) break;  // undelivered messages are dropped at Stop
      outbox_.SetLastMessage(i + 1 == count);
      slots_.recv(batch.Ip(i), batch.Data(i), batch.Length(i));
      if (i + 1 - reported == kReportDeliveredEvery || i + 1 == count) {
        inbox_.Delivered(batch, reported, i + 1);
        reported = i + 1;
      }
      // Long batches hand on their replies on the way, so early replies do
      // not wait for the last callback.
      if (++sinceHandOn == kHandOnEvery) {
        outbox_.HandOnGathered();
        sinceHandOn = 0;
      }
    }
    outbox_.HandOnGathered();
    batch.Clear();
  }
  outbox_.EndDispatch();
  ThreadExit();
}

void ServerCore::ReaperLoop() {
  reaper_.Run();
  ThreadExit();
}

// ---- lifecycle ----------------------------------------------------------

void ServerCore::StartThreads() {
  // The threads run the library's code until Stop: keep it mapped even if
  // the host unloads the library without stopping.
  ModuleState::KeepLoadedUntilExit();
  outbox_.StartSenders();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioContext_->get_executor());
  ioThread_ = std::make_shared<std::thread>([this] { IoLoop(); });
  reaperThread_ = std::make_shared<std::thread>([this] { ReaperLoop(); });
  dispatchThread_ = std::make_shared<std::thread>([this] { DispatchLoop(); });
}

void ServerCore::IoLoop() {
  // The work guard keeps run() from returning when the context has nothing
  // to do, so the thread sleeps instead of spinning until Stop.
  while (!stopFlag_.load()) {
    try {
      ioContext_->run();
    } catch (...) {
      // A failing handler must not take the server down; keep serving.
    }
    if (!stopFlag_.load()) ioContext_->restart();
  }
  ThreadExit();
}

bool ServerCore::OnCoreThread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& t : {ioThread_, reaperThread_, dispatchThread_}) {
    if (t && t->get_id() == self) return true;
  }
  return false;
}

void ServerCore::Stop() {
  if (stopFlag_.exchange(true)) return;  // final: only the first call acts
  const bool fromCoreThread = OnCoreThread();
  if (fromCoreThread) selfStopper_.store(std::this_thread::get_id());

  // Once it returns nothing more is posted to the I/O context for writes.
  outbox_.Close();

  if (ioThread_) {
    // The acceptor belongs to the I/O thread while it runs.
    asio::post(*ioContext_, [this] {
      asio::error_code ignored;
      acceptor_->cancel(ignored);
      acceptor_->close(ignored);
      acceptRetry_->cancel();
    });
  }
  reaper_.Close();
  inbox_.Close();
  ioContext_->stop();
  udp_.Close();
  JoinOthers();
  // Its threads never call the host, so they can always be joined here.
  outbox_.StopSenders();
  if (fromCoreThread) return;  // the calling thread completes the teardown when its loop ends
  Teardown();
}

// Joins every core thread except the calling one, which is detached: it is
// inside a slot and ends on its own as soon as the slot returns.
void ServerCore::JoinOthers() {
  const auto self = std::this_thread::get_id();
  for (const auto& t : {reaperThread_, dispatchThread_, ioThread_}) {
    if (!t || !t->joinable()) continue;
    if (t->get_id() == self) {
      t->detach();
    } else {
      t->join();
    }
  }
}

// Runs last on a core thread. When Stop was called on this thread, the
// other threads are joined by now and this one finishes the teardown.
void ServerCore::ThreadExit() {
  if (selfStopper_.load() != std::this_thread::get_id()) return;
  Teardown();
  std::lock_guard<std::mutex> lock(exitMutex_);
  exitDone_ = true;
  exitCond_.notify_all();
}

// Releases everything that lives on the I/O context, then the context.
// Runs when no core thread uses the context any more.
void ServerCore::Teardown() {
  udp_.Reset();
  acceptRetry_.reset();
  acceptor_.reset();
  localPort_ = 0;
  registry_.Clear();  // sockets close without any disconnect slot being called
  reaper_.Clear();
  outbox_.Clear();
  work_.reset();
  ioContext_.reset();  // drops pending operations and the sessions they held
  inbox_.Clear();      // undelivered messages are dropped
}

// ---- UDP broadcaster ----------------------------------------------------

int ServerCore::InitUdp(unsigned short port) {
  if (stopFlag_.load()) {
    lastError_ = "the server was stopped";
    return -1;
  }
  if (udp_.Open(port) != 0) {
    lastError_ = "cannot open a UDP broadcast socket for port " + std::to_string(port);
    return -1;
  }
  lastError_.clear();
  return 0;
}

int ServerCore::UdpBroadcast(const std::string& s) { return stopFlag_.load() ? -1 : udp_.Broadcast(s); }

}  // namespace NetServer
