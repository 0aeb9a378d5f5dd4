#include "NetServer/core/ServerCore.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "NetServer/platform/Platform.h"
#include "NetServer/platform/ModuleState.h"

#if defined(_WIN32)
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace NetServer {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Receive callbacks after which the dispatch thread hands on what they queued.
constexpr std::size_t kDispatchFlushEvery = 64;

// Send threads beside the dispatch thread: only where there are cores to
// run them side by side; otherwise the dispatch thread sends itself.
std::size_t SenderCount() { return std::thread::hardware_concurrency() >= 4 ? 2 : 0; }

// The core whose dispatch thread this is; null on every other thread.
thread_local const void* tlsDispatchingCore = nullptr;

// Errors that concern only the connection being accepted: drop it and
// accept the next one at once.
bool IsPerConnectionError(const asio::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::timed_out || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == std::errc::protocol_error;
}

// Turns on TCP keep-alive with bounded timings (60 s idle, 10 s between
// probes, 5 probes where the count can be set), so a client that vanished
// without closing is noticed and can connect again. Failures are ignored.
void EnableKeepAlive(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(_WIN32)
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = 60 * 1000;
  settings.keepaliveinterval = 10 * 1000;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof(settings), nullptr, 0, &returned, nullptr,
           nullptr);
#else
  const int fd = socket.native_handle();
  const int idle = 60, interval = 10, count = 5;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
#endif
}

}  // namespace

// ---- construction -------------------------------------------------------

ServerCore::ServerCore(std::string openError)
    : ioContext(std::make_unique<asio::io_context>()), lastError(std::move(openError)) {
  sendPool = std::make_unique<SendPool>(SenderCount(),
                                        [this](std::shared_ptr<CNet_Session> s) { ScheduleIoWrite(std::move(s)); });
}

ServerCore::ServerCore(const std::string& ip, int port) : ServerCore(std::string()) {
  const asio::ip::address_v4 address = asio::ip::make_address_v4(ip);  // IPv4 text only
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor = std::make_unique<asio::ip::tcp::acceptor>(*ioContext, endpoint, /*reuse_address=*/true);
  acceptRetry = std::make_unique<asio::steady_timer>(*ioContext);
  localPort = acceptor->local_endpoint().port();
}

ServerCore::~ServerCore() {
  Stop();
  // A Stop made from a core thread finishes on that thread; wait for it.
  if (selfStopper.load() != std::thread::id()) {
    std::unique_lock<std::mutex> lock(exitMutex);
    exitCond.wait(lock, [this] { return exitDone; });
  }
}

// ---- accept chain -------------------------------------------------------

int ServerCore::StartAccept() {
  if (!acceptor) return -1;  // never opened: lastError says why
  const char* refusal = !recvFunc || !connFunc || !disConnFunc ? "a callback is missing"
                        : started                              ? "the server was already started"
                        : stopFlag.load()                      ? "the server was stopped"
                                                               : nullptr;
  if (refusal != nullptr) {
    lastError = refusal;
    return -1;
  }
  lastError.clear();
  started = true;
  AcceptNext();
  return 0;
}

void ServerCore::AcceptNext() {
  // First call on the host thread before the I/O thread exists, later ones
  // from completions on the I/O thread: never two threads at once.
  acceptor->async_accept(
      [this](const asio::error_code& ec, asio::ip::tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void ServerCore::OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (stopFlag.load()) return;  // Stop closed the acceptor: the chain ends here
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
  acceptor->non_blocking(true, ec);
  if (ec) return;
  for (int i = 0; i < 256; ++i) {
    asio::ip::tcp::socket socket(*ioContext);
    acceptor->accept(socket, ec);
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
  acceptor->non_blocking(false, ec);
}

void ServerCore::RetryAcceptLater() {
  acceptRetry->expires_after(kAcceptRetryDelay);
  acceptRetry->async_wait([this](const asio::error_code& ec) {
    if (!ec && !stopFlag.load()) AcceptNext();
  });
}

void ServerCore::Register(asio::ip::tcp::socket socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  EnableKeepAlive(socket);

  // The session reads the peer's address; it throws when the peer is gone.
  auto session = std::make_shared<CNet_Session>(
      std::move(socket),
      [this](const std::string& from, const char* body, std::uint32_t length) { Enqueue(from, body, length); });
  const std::string& ip = session->ip;  // fixed for the session's life
  session->id = ++lastSessionId;
  session->closedCallback = [this](int id) { OnSessionClosed(id); };
  session->writeScheduler = this;

  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    duplicate = byIp.count(ip) != 0;
    if (!duplicate) {
      sessions.emplace(session->id, session);
      byIp.emplace(ip, session);
    }
  }
  // Its completions run on this thread, after this handler has returned.
  session->Start();
  if (duplicate) {
    // The earlier connection wins. The rejected one is never reported; its
    // aborted read ends its chain and finds no registry entry.
    session->Close();
    Retire(std::move(session));
    return;
  }
  if (connFunc) connFunc(ip);
}

// ---- registry and routing -----------------------------------------------

int ServerCore::Write(const std::string& ip, const char* data, int len) {
  if (len < 0 || (data == nullptr && len > 0) || stopFlag.load()) return -1;
  // The session is used under sessionMutex and a host thread keeps no
  // reference to it: Stop's teardown empties the registry under the same
  // mutex before it destroys the I/O context, so a host thread can never
  // hold the last reference to a session whose socket outlives its context.
  // Lock order: sessionMutex, then the session's sendMutex, then writeMutex.
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    const auto it = byIp.find(ip);
    if (it == byIp.end() || it->second->IsClosed()) return -1;
    it->second->Send(data, static_cast<std::size_t>(len));  // copies at most 8192 bytes
  }
  // In the receive slot of the last message at hand there is nothing to
  // gather the reply with: it goes out at once, from here, ahead of the
  // slot's log line.
  if (tlsDispatchingCore == this && dispatchLast) FlushDispatchWrites(true);
  return 0;
}

void ServerCore::ScheduleWrite(std::shared_ptr<CNet_Session> session) {
  // Replies written from the receive slot go out on the dispatch thread
  // itself: no hand-over to the I/O thread, and one send for all frames
  // queued for a client within one dispatch step (see DispatchLoop).
  if (tlsDispatchingCore == this) {
    dispatchWrites.push_back(std::move(session));
    return;
  }
  ScheduleIoWrite(std::move(session));
}

void ServerCore::ScheduleIoWrite(std::shared_ptr<CNet_Session> session) {
  // Posting happens under writeMutex: Stop takes it after setting stopFlag,
  // so nothing is posted once Stop goes on to destroy the I/O context.
  std::lock_guard<std::mutex> lock(writeMutex);
  if (stopFlag.load()) return;
  pendingWrites.push_back(std::move(session));
  if (flushPosted) return;  // the posted flush will take this one too
  flushPosted = true;
  asio::post(*ioContext, [this] { FlushWrites(); });
}

void ServerCore::FlushWrites() {
  std::vector<std::shared_ptr<CNet_Session>> batch;
  {
    std::lock_guard<std::mutex> lock(writeMutex);
    batch.swap(pendingWrites);
    flushPosted = false;
  }
  for (const auto& session : batch) session->StartWrite();
}

// Dispatch thread: sends the replies queued so far, `here` or on the send
// pool. The sessions held here and in the pool are released before Stop's
// teardown destroys the I/O context (the dispatch thread and the pool's
// threads have ended by then), so no socket outlives it.
void ServerCore::FlushDispatchWrites(bool here) {
  if (stopFlag.load()) {
    dispatchWrites.clear();
  } else if (!here && sendPool->Size() > 0) {
    sendPool->Post(dispatchWrites);
  } else {
    for (auto& session : dispatchWrites) {
      // What the socket does not take at once goes on on the I/O thread.
      if (!session->WriteNow()) ScheduleIoWrite(std::move(session));
    }
    dispatchWrites.clear();
  }
}

std::size_t ServerCore::SessionCount() const {
  std::lock_guard<std::mutex> lock(sessionMutex);
  return sessions.size();
}

std::size_t ServerCore::RetiredCount() const {
  std::lock_guard<std::mutex> lock(retiredMutex);
  return retired.size();
}

// ---- inbound dispatch ---------------------------------------------------

void ServerCore::Enqueue(const std::string& ip, const char* body, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(inboxMutex);
  inbox.Add(ip, body, length);
  // A busy dispatcher finds the message at its next swap. A sleeping one is
  // woken once, after the I/O thread has run the other completions that are
  // ready now, so that one wake-up carries all of their messages.
  if (dispatchWaiting && !wakePosted) {
    wakePosted = true;
    asio::post(*ioContext, [this] {
      std::lock_guard<std::mutex> wakeLock(inboxMutex);
      wakePosted = false;
      inboxCond.notify_one();
    });
  }
}

void ServerCore::DispatchLoop() {
  tlsDispatchingCore = this;
  InboxBatch batch;
  while (!stopFlag.load()) {
    {
      std::unique_lock<std::mutex> lock(inboxMutex);
      // stopFlag is tested under the mutex that Stop notifies under, so the
      // wake-up cannot be missed.
      while (!stopFlag.load() && inbox.Empty()) {
        dispatchWaiting = true;
        inboxCond.wait(lock);
        dispatchWaiting = false;
      }
      if (stopFlag.load()) break;
      batch.Swap(inbox);  // the I/O thread goes on with the emptied one
    }
    std::size_t sinceFlush = 0;
    const std::size_t count = batch.Size();
    for (std::size_t i = 0; i < count; ++i) {
      if (stopFlag.load()) break;  // undelivered messages are dropped at Stop
      dispatchLast = i + 1 == count;
      recvFunc(batch.Ip(i), batch.Data(i), batch.Length(i));
      // Long batches flush on the way, so early replies do not wait for
      // the last callback.
      if (++sinceFlush == kDispatchFlushEvery) {
        FlushDispatchWrites(false);
        sinceFlush = 0;
      }
    }
    FlushDispatchWrites(false);
    batch.Clear();
  }
  dispatchWrites.clear();
  tlsDispatchingCore = nullptr;
  ThreadExit();
}

// ---- closing and retirement ---------------------------------------------

void ServerCore::OnSessionClosed(int id) {
  std::shared_ptr<CNet_Session> session;
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    const auto it = sessions.find(id);
    if (it == sessions.end()) return;  // a rejected duplicate, never registered
    session = it->second;
    sessions.erase(it);
    byIp.erase(session->ip);
  }
  // The entry is gone before the host hears of it, and the slot runs with
  // no lock held: a Write from inside it returns -1 instead of deadlocking.
  const std::string ip = session->ip;
  Retire(std::move(session));
  if (disConnFunc) disConnFunc(ip);
}

void ServerCore::Retire(std::shared_ptr<CNet_Session> session) {
  std::lock_guard<std::mutex> lock(retiredMutex);
  // Sessions retire in close-time order, so a new one is never due before
  // those already waiting: the reaper needs waking only when it sleeps on an
  // empty list.
  const bool wasEmpty = retired.empty();
  retired.push_back(std::move(session));
  if (wasEmpty) retiredCond.notify_one();
}

void ServerCore::ReaperLoop() {
  using namespace std::chrono;
  std::unique_lock<std::mutex> lock(retiredMutex);
  while (!stopFlag.load()) {
    std::vector<std::shared_ptr<CNet_Session>> released;
    std::int64_t nextDue = std::numeric_limits<std::int64_t>::max();
    const std::int64_t now = platform::Time64();
    for (auto it = retired.begin(); it != retired.end();) {
      const std::int64_t closed = (*it)->closeTime.load();
      if (now - closed > kRetireSeconds) {
        released.push_back(std::move(*it));
        it = retired.erase(it);
      } else {
        // A close time ahead of the clock (the clock was set back) keeps the
        // session until the clock has passed it by more than the delay.
        nextDue = std::min(nextDue, closed + kRetireSeconds + 1);
        ++it;
      }
    }
    if (!released.empty()) {
      lock.unlock();
      released.clear();  // the last references: sessions are destroyed here
      lock.lock();
      continue;
    }
    if (retired.empty()) {
      retiredCond.wait(lock, [this] { return stopFlag.load() || !retired.empty(); });
    } else {
      // Sleep until the second at which the oldest is due, re-checking at
      // least once a second in case the clock is changed meanwhile.
      const auto due = system_clock::time_point(seconds(nextDue)) + milliseconds(1);
      const auto wait = std::min<system_clock::duration>(due - system_clock::now(), seconds(1));
      retiredCond.wait_for(lock, std::max<system_clock::duration>(wait, milliseconds(1)));
    }
  }
  lock.unlock();
  ThreadExit();
}

// ---- lifecycle ----------------------------------------------------------

void ServerCore::StartThreads() {
  // The threads run the library's code until Stop: keep it mapped even if
  // the host unloads the library without stopping.
  ModuleState::KeepLoadedUntilExit();
  sendPool->Start();
  work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioContext->get_executor());
  ioThread = std::make_shared<std::thread>([this] { IoLoop(); });
  reaperThread = std::make_shared<std::thread>([this] { ReaperLoop(); });
  dispatchThread = std::make_shared<std::thread>([this] { DispatchLoop(); });
}

void ServerCore::IoLoop() {
  // The work guard keeps run() from returning when the context has nothing
  // to do, so the thread sleeps instead of spinning until Stop.
  while (!stopFlag.load()) {
    try {
      ioContext->run();
    } catch (...) {
      // A failing handler must not take the server down; keep serving.
    }
    if (!stopFlag.load()) ioContext->restart();
  }
  ThreadExit();
}

bool ServerCore::OnCoreThread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& t : {ioThread, reaperThread, dispatchThread}) {
    if (t && t->get_id() == self) return true;
  }
  return false;
}

void ServerCore::Stop() {
  if (stopFlag.exchange(true)) return;  // final: only the first call acts
  const bool fromCoreThread = OnCoreThread();
  if (fromCoreThread) selfStopper.store(std::this_thread::get_id());

  // Barrier for writes: ScheduleWrite checks stopFlag under this mutex, so
  // once we have held it nothing more is posted to the I/O context.
  { std::lock_guard<std::mutex> lock(writeMutex); }

  if (ioThread) {
    // The acceptor belongs to the I/O thread while it runs.
    asio::post(*ioContext, [this] {
      asio::error_code ignored;
      acceptor->cancel(ignored);
      acceptor->close(ignored);
      acceptRetry->cancel();
    });
  }
  {
    std::lock_guard<std::mutex> lock(retiredMutex);
    retiredCond.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(inboxMutex);
    inboxCond.notify_all();
  }
  ioContext->stop();
  {
    std::lock_guard<std::mutex> lock(udpMutex);
    if (udpTool) udpTool->Close();
  }
  JoinOthers();
  // Its threads never call the host, so they can always be joined here.
  sendPool->Stop();
  if (fromCoreThread) return;  // the calling thread completes the teardown when its loop ends
  Teardown();
}

// Joins every core thread except the calling one, which is detached: it is
// inside a slot and ends on its own as soon as the slot returns.
void ServerCore::JoinOthers() {
  const auto self = std::this_thread::get_id();
  for (const auto& t : {reaperThread, dispatchThread, ioThread}) {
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
  if (selfStopper.load() != std::this_thread::get_id()) return;
  Teardown();
  std::lock_guard<std::mutex> lock(exitMutex);
  exitDone = true;
  exitCond.notify_all();
}

// Releases everything that lives on the I/O context, then the context.
// Runs when no core thread uses the context any more.
void ServerCore::Teardown() {
  {
    std::lock_guard<std::mutex> lock(udpMutex);
    udpTool.reset();
  }
  acceptRetry.reset();
  acceptor.reset();
  localPort = 0;
  std::map<int, std::shared_ptr<CNet_Session>> open;
  std::list<std::shared_ptr<CNet_Session>> closed;
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    open.swap(sessions);
    byIp.clear();
  }
  {
    std::lock_guard<std::mutex> lock(retiredMutex);
    closed.swap(retired);
  }
  {
    std::lock_guard<std::mutex> lock(writeMutex);
    pendingWrites.clear();
  }
  open.clear();  // sockets close without any disconnect slot being called
  closed.clear();
  work.reset();
  ioContext.reset();  // drops pending operations and the sessions they held
  std::lock_guard<std::mutex> lock(inboxMutex);
  inbox.Clear();  // undelivered messages are dropped
}

// ---- UDP broadcaster ----------------------------------------------------

int ServerCore::InitUdp(unsigned short port) {
  std::lock_guard<std::mutex> lock(udpMutex);
  if (stopFlag.load() || !ioContext) {
    lastError = "the server was stopped";
    return -1;
  }
  try {
    udpTool = std::make_shared<UdpTool>(*ioContext, port);
  } catch (const std::system_error& e) {
    lastError = std::string("UDP socket for port ") + std::to_string(port) + ": " + e.what();
    return -1;  // the previous broadcaster, if any, stays
  }
  lastError.clear();
  return 0;
}

int ServerCore::UdpBroadcast(const std::string& s) {
  std::lock_guard<std::mutex> lock(udpMutex);
  if (stopFlag.load() || !udpTool) return -1;
  return udpTool->Broadcast(s);
}

}  // namespace NetServer
