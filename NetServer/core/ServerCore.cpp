#include "NetServer/core/ServerCore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "NetServer/conn/ProxyHandshake.h"
#include "NetServer/core/FinishedThreads.h"
#include "NetServer/core/SlowClients.h"
#include "NetServer/platform/AsyncAccept.h"
#include "NetServer/platform/FreedMemory.h"
#include "NetServer/platform/ModuleState.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// How long a core thread waits after a failure (out of memory) before it
// goes on, so that it does not spin while memory is short.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(10);

// Receive callbacks after which the dispatch thread flushes the replies
// they wrote (see Outbox).
constexpr std::size_t kFlushEvery = 64;

// Or this long after the last flush, so that a slow host's replies do not
// wait for many callbacks.
constexpr auto kFlushAfter = std::chrono::microseconds(200);

// What one session's turn at the dispatch thread should take at most: as
// many messages as fit in this time at the cost the recent messages had
// (at least one, at most kMaxPerTurn). A slow host serves the clients one
// message each in turn; a fast one takes a few messages of a client
// together, so that their replies go out in one send.
constexpr auto kTurnTime = std::chrono::microseconds(200);
constexpr std::size_t kMaxPerTurn = 64;

// Receive callbacks after which the dispatch thread reports the messages
// delivered, so that a session held back by the inbox resumes soon after
// it has been drained.
constexpr std::size_t kReportDeliveredEvery = 16;

// How often the I/O thread looks at the outbound total: slow clients wait
// to be closed at most this long past their hold, and a sender past the
// soft mark meanwhile finds its messages refused rather than queued.
constexpr auto kOutboundWatchEvery = std::chrono::milliseconds(250);

// Freed heap goes back to the system once the outbound total has fallen
// this far below its highest since the last time, at most this often.
constexpr std::size_t kReturnMemoryAfter = 32u << 20;
constexpr auto kReturnMemoryEvery = std::chrono::seconds(1);

// Errors that concern only the connection being accepted: drop it and
// accept the next one at once.
bool IsPerConnectionError(const asio::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::timed_out || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == std::errc::protocol_error;
}

// Reads IPv4 text in dotted form: four decimal numbers of 0 to 255, without
// leading zeros, signs or spaces (what inet_pton takes, on every target).
bool ParseDottedIPv4(const std::string& text, asio::ip::address_v4& address) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
    const std::size_t begin = at;
    unsigned value = 0;
    while (at < text.size() && at - begin < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    const std::size_t digits = at - begin;
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (at != text.size()) return false;
  address = asio::ip::address_v4(bytes);
  return true;
}

// The address to listen on: IPv4 in dotted form (the strict parser above,
// since the system's takes "1.2.3" on some targets), or IPv6 text made of
// hexadecimal digits, colons and dots only (no brackets, port or scope).
// Host names are not resolved. Throws std::invalid_argument with the forms
// that are accepted.
asio::ip::address ParseListenAddress(const std::string& text) {
  if (text.find(':') == std::string::npos) {
    asio::ip::address_v4 v4;
    if (ParseDottedIPv4(text, v4)) return v4;
  } else if (text.find('%') != std::string::npos) {
    throw std::invalid_argument("an IPv6 address with a scope id; scope ids are not supported");
  } else if (text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos) {
    asio::error_code ec;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) return v6;
  }
  throw std::invalid_argument(
      "not an IP address: IPv4 in dotted form (like 127.0.0.1 or 0.0.0.0) or IPv6 (like ::1 or ::); host names "
      "are not resolved");
}

// A failed step of opening a socket, with the system's error in the
// library's words: what() reads "bind: address already in use
// (EADDRINUSE 98)".
[[noreturn]] void ThrowStepError(const char* step, int error) {
  throw std::system_error(error, platform::ErrorCategory(), step);
}

// The process-wide defaults of the per-server settings; a variable that
// cannot be read is reported on standard error each time.
ServerOptions DefaultOptions() {
  std::string problems;
  ServerOptions options = ServerOptions::FromEnvironment(problems);
  if (!problems.empty()) std::fputs(problems.c_str(), stderr);
  return options;
}

}  // namespace

// ---- construction -------------------------------------------------------

constexpr std::chrono::seconds ServerCore::kProxyHeaderWait;

ServerCore::ServerCore(std::string openError)
    : ioContext_(std::make_unique<asio::io_context>()),
      lastError_(std::move(openError)),
      options_(DefaultOptions()),
      inbox_(*ioContext_),
      outbox_(*ioContext_),
      udp_(*ioContext_),
      limits_(options_, registry_, [this](const std::string& line) { Note(line); }) {}

ServerCore::ServerCore(const std::string& ip, int port) : ServerCore(std::string()) {
  const asio::ip::address address = ParseListenAddress(ip);
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  // Opened here rather than by asio, which would make it inheritable.
  std::uintptr_t handle = 0;
  const platform::SocketFamily family = address.is_v6() ? platform::SocketFamily::kIPv6 : platform::SocketFamily::kIPv4;
  if (const int error = platform::OpenSocket(platform::SocketType::kStream, family, handle)) {
    ThrowStepError("open", error);
  }
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*ioContext_);
  listenProtocol_ = endpoint.protocol();
  asio::error_code ec;
  acceptor_->assign(endpoint.protocol(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(handle), ec);
  if (ec) {
    platform::CloseSocket(handle);
    ThrowStepError("open", ec.value());
  }
  if (const int error = platform::SetListenerAddressUse(handle)) ThrowStepError("set_option", error);
  if (address.is_v6()) {
    // "::" takes IPv4 clients too (as IPv4-mapped addresses); any other
    // IPv6 address only its own family. Set either way: the systems'
    // defaults differ.
    acceptor_->set_option(asio::ip::v6_only(!address.is_unspecified()), ec);
    if (ec) ThrowStepError("set_option", ec.value());
  }
  // Accepts take what waits and never block (platform::AsyncAccept).
  acceptor_->non_blocking(true, ec);
  if (ec) ThrowStepError("non_blocking", ec.value());
  acceptor_->bind(endpoint, ec);
  if (ec) ThrowStepError("bind", ec.value());
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) ThrowStepError("listen", ec.value());
  const asio::ip::tcp::endpoint bound = acceptor_->local_endpoint(ec);
  if (ec) ThrowStepError("local_endpoint", ec.value());
  localPort_ = bound.port();
}

ServerCore::~ServerCore() {
  Stop();
  // On the finisher, which frees the core itself, there is nothing to join.
  if (!life_.OnOwnThread()) JoinFinisher();
}

int ServerCore::SetOption(int option, long long value) {
  if (started_ || life_.Stopping()) {
    lastError_ = "options are set before Start";
    return -1;
  }
  std::string problem;
  if (options_.Set(option, value, problem) != 0) {
    lastError_ = std::move(problem);
    return -1;
  }
  lastError_.clear();
  return 0;
}

int ServerCore::SetProxyProtocol(const std::string& trusted) {
  if (started_ || life_.Stopping()) {
    lastError_ = "options are set before Start";
    return -1;
  }
  std::string problem;
  if (options_.SetProxyTrust(trusted, problem) != 0) {
    lastError_ = std::move(problem);
    return -1;
  }
  lastError_.clear();
  return 0;
}

void ServerCore::SetSlots(Slots slots) { slots_ = std::move(slots); }

// ---- accept chain -------------------------------------------------------

int ServerCore::StartAccept() {
  if (!acceptor_) return -1;  // never opened: lastError_ says why
  const char* refusal = !slots_.recv || !slots_.conn || !slots_.disConn ? "a callback is missing"
                        : started_                                      ? "the server was already started"
                        : life_.Stopping()                              ? "the server was stopped"
                                                                        : nullptr;
  if (refusal != nullptr) {
    lastError_ = refusal;
    return -1;
  }
  lastError_.clear();
  started_ = true;
  outbound_.SetBounds(options_.clientOutboundBytes, options_.totalOutboundBytes);
  AcceptNext();
  return 0;
}

void ServerCore::AcceptNext() {
  // First call on the host thread before the I/O thread exists, later ones
  // from completions on the I/O thread: never two threads at once.
  platform::AsyncAccept(*acceptor_, listenProtocol_, [this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void ServerCore::OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (life_.Stopping()) return;  // Stop closes the acceptor: the chain ends here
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
  try {
    AcceptNext();
  } catch (...) {
    // Out of memory: the chain goes on through the retry timer.
    RetryAcceptLater();
  }
  try {
    Register(std::move(socket));
  } catch (const std::exception&) {
    // The peer went away before its address could be read, or memory ran
    // out; the socket is closed with it and no id is used.
    stats_.Vanished();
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
// per call so that the I/O thread is not held for long. On Windows the
// sockets taken here are inheritable for a moment (see
// platform::AcceptConnection).
void ServerCore::TakeWaitingSynchronously() {
  for (int i = 0; i < 256; ++i) {
    asio::ip::tcp::socket socket(*ioContext_);
    const asio::error_code ec =
        platform::AcceptWaiting(*acceptor_, listenProtocol_, socket);  // the listener never blocks
    if (ec) {
      if (IsPerConnectionError(ec) && ec != asio::error::would_block && ec != asio::error::try_again) continue;
      break;  // nothing waiting, or out of descriptors
    }
    try {
      Register(std::move(socket));
    } catch (const std::exception&) {
      // The peer went away before its address could be read, or memory
      // ran out.
      stats_.Vanished();
    }
  }
}

// Made on the I/O thread as it starts, so that running out of descriptors
// or buffers (when the timer is needed) does not find it missing.
void ServerCore::MakeRetryTimer() {
  try {
    if (!acceptRetry_) acceptRetry_ = std::make_unique<asio::steady_timer>(*ioContext_);
  } catch (const std::system_error&) {
    // Tried again when it is needed.
  }
}

void ServerCore::RetryAcceptLater() {
  try {
    MakeRetryTimer();
    if (!acceptRetry_) return;  // no timer to be had: the accept chain ends here
    acceptRetry_->expires_after(kAcceptRetryDelay);
    acceptRetry_->async_wait([this](const asio::error_code& ec) {
      if (ec || life_.Stopping()) return;
      try {
        AcceptNext();
      } catch (...) {
        RetryAcceptLater();
      }
    });
  } catch (...) {
    // Out of memory twice over: the accept chain ends here.
  }
}

// I/O thread (or before it exists). A connection from a trusted balancer
// waits for its PROXY header first; any other is its own client.
void ServerCore::Register(asio::ip::tcp::socket socket) {
  stats_.Accepted();
  if (!limits_.Admit(socket)) {  // beyond the cap: closed, never reported
    stats_.Refused();
    return;
  }
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // So that a client that vanished without closing is noticed and can
  // connect again.
  platform::EnableKeepAlive(static_cast<std::uintptr_t>(socket.native_handle()));
  if (!options_.proxyTrust.Empty()) {
    asio::error_code gone;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(gone);
    if (gone) {
      quietCloses_.fetch_add(1);  // closed with the socket
      stats_.Vanished();
      return;
    }
    if (options_.proxyTrust.Trusts(peer.address())) {
      AwaitProxyHeader(std::move(socket));
      return;
    }
  }
  AddSession(std::move(socket), nullptr, 0, std::string());
}

// The connection is nobody's until its header names the client: no slot
// is called and it is not in the registry (so neither the one connection
// per client address nor Write sees it). A refusal makes one log line; a
// health check none.
void ServerCore::AwaitProxyHeader(asio::ip::tcp::socket socket) {
  auto handshake = std::make_shared<ProxyHandshake>(
      std::move(socket), proxyHeaderWait_,
      [this](asio::ip::tcp::socket s, const std::string& ip, std::uint16_t port, std::string early) {
        OnProxyHeader(std::move(s), ip, port, std::move(early));
      },
      [this](const std::string& balancer, const std::string& reason) {
        stats_.BalancerClosed();
        if (!life_.Stopping()) Note("Refused:" + balancer + ", bad PROXY header (" + reason + ")");
      },
      [this] {
        quietCloses_.fetch_add(1);
        stats_.BalancerClosed();
      });
  handshake->Start();
}

// I/O thread: a header named the client; the bytes after it are its first.
void ServerCore::OnProxyHeader(asio::ip::tcp::socket socket, const std::string& ip, std::uint16_t port,
                               std::string early) {
  if (life_.Stopping()) return;
  try {
    AddSession(std::move(socket), &ip, port, std::move(early));
  } catch (const std::exception&) {
    // The peer went away, or memory ran out: closed with the socket.
    stats_.Vanished();
  }
}

// I/O thread (or before it exists): the only writer of lastSessionId_.
// `ip` and `port` name the client when a balancer's header did (else the
// peer is the client); `early` are bytes already read from it.
void ServerCore::AddSession(asio::ip::tcp::socket socket, const std::string* ip, std::uint16_t port,
                            std::string early) {
  // The session reads the peer's address; it throws when the peer is gone,
  // and the id is then not used.
  const SessionId id = lastSessionId_.load() + 1;
  auto session = std::make_shared<CNet_Session>(std::move(socket), id, static_cast<SessionOwner&>(*this));
  if (ip != nullptr) session->NameClient(*ip, port);
  lastSessionId_.store(id);

  const bool added = registry_.Add(session);
  // Its completions run on this thread, after this handler has returned.
  session->Start(std::move(early));
  if (!added) {
    // The earlier connection wins. The rejected one is never reported; its
    // aborted read, if the inbox let it start one, ends its chain and finds
    // no registry entry.
    stats_.Duplicate();
    session->Close();
    reaper_.Retire(std::move(session));
    return;
  }
  const CallbackScope call(life_);
  if (call.Open() && slots_.conn) slots_.conn(session->Ip());
}

// The one place where a session's end is reported. A session's read chain
// ends (whatever ended it: the peer, an error, or a Close on the I/O thread
// for a reason of the server's) by queuing its end in the inbox behind its
// messages; the dispatch thread posts this once it has delivered them. A
// peer that only ended its sending side has been served until now; what was
// queued for it still goes out (FinishSending), and then it is closed.
void ServerCore::OnSessionEnded(SessionId id) {
  std::shared_ptr<CNet_Session> session = registry_.Remove(id);
  if (!session) return;  // a rejected duplicate, never registered
  session->FinishSending();
  // The entry is gone before the host hears of it, and the slot runs with
  // no lock held: a Write from inside it returns -1 instead of deadlocking.
  const std::string ip = session->Ip();
  stats_.Ended(session->GetEndReason());
  reaper_.Retire(std::move(session));
  const CallbackScope call(life_);
  if (call.Open() && slots_.disConn) slots_.disConn(ip);
}

std::size_t ServerCore::Received(CNet_Session& session) {
  stats_.MessagesIn(cut_.Count(), cut_.BodyBytes());
  return inbox_.Queue(session, cut_);
}

void ServerCore::WriteTaken(std::shared_ptr<CNet_Session> session) { outbox_.Hand(std::move(session)); }

void ServerCore::Note(const std::string& line) const {
  if (slots_.note) slots_.note(line);
}

// ---- outbound memory ------------------------------------------------------

// I/O thread, from StartThreads on, every kOutboundWatchEvery until Stop.
void ServerCore::WatchOutbound() {
  if (life_.Stopping()) return;
  try {
    if (!outboundWatch_) outboundWatch_ = std::make_unique<asio::steady_timer>(*ioContext_);
    CloseSlowClients();
    ReturnFreedMemory();
  } catch (const std::exception&) {
    // Out of memory or timers: the next turn tries again.
  }
  if (!outboundWatch_) return;  // no timer to be had: the watch ends here
  outboundWatch_->expires_after(kOutboundWatchEvery);
  outboundWatch_->async_wait([this](const asio::error_code& ec) {
    if (!ec) WatchOutbound();
  });
}

// While the total is above the low mark the clients that hold the most and
// have taken nothing for SlowClients::kHold are closed, until it is back
// there: each gets a log line, then its read chain ends and its
// disconnection is reported as for any other close. Clients that read hold
// little and are left alone. I/O thread.
void ServerCore::CloseSlowClients() {
  const std::size_t total = outbound_.Total();
  if (total <= outbound_.LowMark()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<SlowClients::Holder> holders;
  std::vector<std::shared_ptr<CNet_Session>> sessions;
  registry_.ForEachOpen([&](const std::shared_ptr<CNet_Session>& session) {
    const CNet_Session::Backlog backlog = session->SendBacklog(now);
    if (backlog.bytes <= OutboundBudget::kSmallHolding) return;  // never chosen
    holders.push_back({backlog.bytes, backlog.stalled});
    sessions.push_back(session);
  });
  for (const std::size_t i : SlowClients::Choose(holders, total, outbound_.LowMark(), OutboundBudget::kSmallHolding)) {
    Note("Slow client closed:" + sessions[i]->Ip() + ", " + std::to_string(holders[i].bytes) + " bytes queued");
    sessions[i]->SetEndReason(CNet_Session::EndReason::kSlow);
    sessions[i]->Close();
  }
}

// Once the total has come down far from its peak, the freed heap goes back
// to the system (the allocator keeps it otherwise), at most once every
// kReturnMemoryEvery. I/O thread.
void ServerCore::ReturnFreedMemory() {
  const std::size_t total = outbound_.Total();
  if (total > outboundPeak_) outboundPeak_ = total;
  const auto now = std::chrono::steady_clock::now();
  if (outboundPeak_ - total < kReturnMemoryAfter || now - memoryReturnedAt_ < kReturnMemoryEvery) return;
  platform::ReturnFreedMemory();
  memoryReturnedAt_ = now;
  outboundPeak_ = total;
}

// ---- routing --------------------------------------------------------------

int ServerCore::Write(const std::string& ip, const char* data, int len) {
  return TryWrite(ip, data, len) == WriteOutcome::kQueued ? 0 : -1;
}

ServerCore::WriteOutcome ServerCore::TryWrite(const std::string& ip, const char* data, int len) {
  if (len < 0 || (data == nullptr && len > 0)) return WriteOutcome::kInvalid;
  if (life_.Stopping()) return WriteOutcome::kStopped;
  bool queued = false;
  const bool open = registry_.WithOpen(ip, [&](CNet_Session& session) {
    queued = session.Send(data, static_cast<std::size_t>(len));  // copies at most 8192 bytes
  });
  if (!queued) {
    if (!open) return WriteOutcome::kUnknownClient;
    stats_.WriteRefused();
    return WriteOutcome::kRefused;
  }
  stats_.MessageOut(std::min<std::uint64_t>(static_cast<std::uint64_t>(len), kMaxBodySize));
  return WriteOutcome::kQueued;
}

// The close goes to the I/O thread, which owns the socket; posted under the
// registry's lock, so the I/O context still exists (Teardown empties the
// registry before it destroys the context). The end reason marks the
// session as closing: a second call, or one for a session whose read chain
// has ended already, finds it taken.
int ServerCore::Disconnect(const std::string& ip) {
  if (life_.Stopping()) return -1;
  bool closing = false;
  registry_.WithOpen(ip, [&](CNet_Session& session) {
    if (!session.SetEndReason(CNet_Session::EndReason::kHost)) return;
    asio::post(*ioContext_, [s = session.shared_from_this()] { s->Close(); });
    closing = true;
  });
  return closing ? 0 : -1;
}

void ServerCore::GetStats(NetServer_Stats& out) const {
  stats_.Fill(out);
  out.clients = registry_.Count();
  out.messages_given_way = outbound_.GivenWay();
  out.bytes_queued = outbound_.Total();
}

// ---- dispatch -------------------------------------------------------------

// The dispatch thread: DispatchTurns until Stop. An exception out of a
// turn (out of memory) ends only that turn: the rest of its batch is
// dropped and reported delivered, so that no session stays held back for
// it, and the thread goes on after a short pause.
void ServerCore::DispatchLoop() {
  life_.AdoptThread();
  outbox_.BeginDispatch();
  Inbox::Batch batch;
  std::size_t reported = 0;
  for (;;) {
    try {
      DispatchTurns(batch, reported);
      break;
    } catch (...) {
      DropRestOfBatch(batch, reported);
    }
    if (life_.Stopping()) break;
    std::this_thread::sleep_for(kPauseAfterFailure);
  }
  outbox_.EndDispatch();
  ThreadExit();
}

void ServerCore::DropRestOfBatch(Inbox::Batch& batch, std::size_t reported) {
  // The ends among the dropped entries are still reported: the messages
  // before them are gone either way.
  for (std::size_t i = reported; i < batch.Size(); ++i) {
    if (!batch.IsEnd(i)) continue;
    try {
      asio::post(*ioContext_, [this, id = batch.From(i)] { OnSessionEnded(id); });
    } catch (...) {
      // Out of memory: the session is released with the server.
    }
  }
  try {
    if (reported < batch.Size()) inbox_.Delivered(batch, reported, batch.Size());
  } catch (...) {
    // The bytes are released before anything that can fail.
  }
  batch.Clear();
  try {
    outbox_.Flush();
  } catch (...) {
    // Flushed with the next turn's replies.
  }
  try {
    Note("dispatch: out of memory or a system error; the rest of a batch of received messages was dropped");
  } catch (...) {
  }
}

// Takes batches from the inbox and delivers them until Stop; `reported`
// counts the messages of `batch` reported delivered.
void ServerCore::DispatchTurns(Inbox::Batch& batch, std::size_t& reported) {
  // The dispatch thread's time per message, smoothed over the last batches.
  std::chrono::nanoseconds perMessage = std::chrono::microseconds(1);
  std::size_t perTurn = kMaxPerTurn;
  while (!life_.Stopping() && inbox_.Take(batch, perTurn)) {
    std::size_t sinceFlush = 0;
    const auto takenAt = std::chrono::steady_clock::now();
    auto flushedAt = takenAt;
    reported = 0;  // entries of the batch reported delivered
    const std::size_t count = batch.Size();
    for (std::size_t i = 0; i < count; ++i) {
      if (batch.IsEnd(i)) {
        // Every message of the session has been delivered: the I/O thread
        // reports its end (Stop drops what it has not run yet).
        asio::post(*ioContext_, [this, id = batch.From(i)] { OnSessionEnded(id); });
      } else {
        outbox_.SetLastAtHand(i + 1 == count && !batch.More());
        const CallbackScope call(life_);
        if (!call.Open()) break;  // undelivered messages are dropped at Stop
        // At most kMaxBodySize: the host's int holds it.
        slots_.recv(batch.Ip(i), batch.Body(i), static_cast<int>(batch.Length(i)));
      }
      if (i + 1 - reported == kReportDeliveredEvery || i + 1 == count) {
        const std::size_t from = reported;
        reported = i + 1;  // first: a failure inside has released them already
        inbox_.Delivered(batch, from, i + 1);
      }
      // Long batches and slow callbacks flush their replies on the way, so
      // early replies do not wait for the last callback.
      const auto now = std::chrono::steady_clock::now();
      if (++sinceFlush == kFlushEvery || now - flushedAt >= kFlushAfter) {
        outbox_.Flush();
        sinceFlush = 0;
        flushedAt = now;
      }
    }
    outbox_.SetLastAtHand(false);
    outbox_.Flush();
    const auto spent = std::chrono::steady_clock::now() - takenAt;
    perMessage = (3 * perMessage +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(spent) / std::max<std::size_t>(count, 1)) /
                 4;
    perTurn =
        std::min(kMaxPerTurn, std::max<std::size_t>(1, kTurnTime / std::max(perMessage, std::chrono::nanoseconds(1))));
    batch.Clear();
    reported = 0;
  }
}

void ServerCore::ReaperLoop() {
  life_.AdoptThread();
  for (;;) {
    try {
      reaper_.Run();
      break;
    } catch (...) {
      // Out of memory: the sessions stay kept, and are released later.
    }
    std::this_thread::sleep_for(kPauseAfterFailure);
  }
  ThreadExit();
}

// ---- lifecycle ----------------------------------------------------------

int ServerCore::StartThreads() {
  // Each thread waits in AdoptThread until every holder is filled, so no
  // thread calls the host, or Stop, before the core knows all of them. A
  // stop entered inside the loader is completed by the I/O thread.
  try {
    // The threads run the library's code until Stop: keep it mapped even if
    // the host unloads the library without stopping.
    ModuleState::KeepLoadedUntilExit();
    outbox_.StartSenders();
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioContext_->get_executor());
    ioThread_ = std::make_shared<std::thread>([this] { IoLoop(); });
    reaperThread_ = std::make_shared<std::thread>([this] { ReaperLoop(); });
    dispatchThread_ = std::make_shared<std::thread>([this] { DispatchLoop(); });
  } catch (const std::exception& e) {
    // Stopped again at once: the gate closes before the threads that exist
    // are let go, so none of them calls the host, and the stop completes
    // here (they are joined).
    const Lifecycle::StopTurn turn = life_.EnterStop();
    life_.Started(std::thread::id());
    if (turn == Lifecycle::StopTurn::kComplete) CompleteStop();
    try {
      lastError_ = std::string("cannot start the server's threads: ") + e.what();
    } catch (...) {
      lastError_.clear();  // the caller names the reason
    }
    return -1;
  }
  life_.Started(ioThread_->get_id());
  return 0;
}

void ServerCore::IoLoop() {
  life_.AdoptThread();
  try {
    MakeRetryTimer();  // before the first completion, which may need it
  } catch (...) {
    // Out of memory: made when it is needed.
  }
  limits_.Start(*ioContext_);
  WatchOutbound();
  // The work guard keeps run() from returning when the context has nothing
  // to do, so the thread sleeps instead of spinning until Stop.
  while (!life_.Stopping()) {
    try {
      ioContext_->run();
    } catch (...) {
      // A failing handler (out of memory, a system error) must not take
      // the server down; keep serving.
    }
    if (!life_.Stopping()) ioContext_->restart();
  }
  ThreadExit();
}

void ServerCore::Stop() {
  switch (life_.EnterStop()) {
    case Lifecycle::StopTurn::kReturn:
      return;
    case Lifecycle::StopTurn::kWait:
      life_.WaitCompleted();
      JoinFinisher();  // a finisher has fully ended when Stop returns
      return;
    case Lifecycle::StopTurn::kDefer:
      SignalThreads();
      // Inside the loader the host's code may be unloaded next: a callback
      // in progress must have returned. A core thread cannot wait for its
      // own callback; its thread completes the stop when the slot returns.
      if (!life_.OnOwnThread()) life_.WaitForCallbacks();
      return;
    case Lifecycle::StopTurn::kComplete:
      CompleteStop();
      return;
  }
}

// The stop of a caller that can wait: ends the threads and tears down.
void ServerCore::CompleteStop() {
  SignalThreads();
  JoinThreads();
  outbox_.StopSenders();  // its threads never call the host
  Teardown();
  life_.Completed();
}

void ServerCore::Release() {
  Stop();
  // At process exit the system has ended the threads, perhaps holding the
  // core's locks: nothing is destroyed.
  if (ModuleState::Current() == ModuleState::Phase::kProcessExit) return;
  if (life_.HandOverRelease()) return;  // the thread that completes the stop frees the core
  delete this;
}

// Tells every core thread to end; none is waited for.
void ServerCore::SignalThreads() {
  // Once it returns nothing more is posted to the I/O context for writes.
  outbox_.Close();
  if (ioThread_) {
    // The acceptor belongs to the I/O thread while it runs.
    asio::post(*ioContext_, [this] {
      asio::error_code ignored;
      acceptor_->cancel(ignored);
      acceptor_->close(ignored);
      if (acceptRetry_) acceptRetry_->cancel();
      limits_.Cancel();
    });
  }
  reaper_.Close();
  inbox_.Close();
  ioContext_->stop();
  udp_.Close();
}

// Joins the three threads, from a thread that is none of them.
void ServerCore::JoinThreads() {
  life_.AllowEnd();
  for (const auto& t : {reaperThread_, dispatchThread_, ioThread_}) {
    if (t && t->joinable()) t->join();
  }
}

// Joins the thread that completed a deferred stop, once that is done; the
// other callers wait until it has ended. Not on a core thread.
void ServerCore::JoinFinisher() {
  std::call_once(finisherJoined_, [this] { JoinThreads(); });
}

// Runs last on a core thread: the finisher completes a deferred stop; the
// others wait until the thread that completes the stop joins them.
void ServerCore::ThreadExit() {
  if (life_.IsFinisher()) {
    FinishStop();
  } else {
    life_.AwaitEnd();
  }
}

// On the finisher, once its loop has ended: joins the other threads, tears
// down, and frees the core when its last public object let go meanwhile.
// Its own thread then ends at once when the stop came from the loader (a
// plugin unloaded without Stop: no host call follows that could join it),
// and otherwise waits in FinishedThreads to be joined; when the core is
// still held, a later Stop or the destructor joins it.
void ServerCore::FinishStop() {
  const auto self = std::this_thread::get_id();
  std::shared_ptr<std::thread> own;
  life_.AllowEnd();
  for (const auto& t : {reaperThread_, dispatchThread_, ioThread_}) {
    if (!t || !t->joinable()) continue;
    if (t->get_id() == self) {
      own = t;
    } else {
      t->join();
    }
  }
  outbox_.StopSenders();
  Teardown();
  const bool byLoader = life_.DeferredByLoader();
  if (!life_.Completed()) return;
  delete this;  // nothing of the core is touched after this
  if (!own) return;
  if (byLoader) {
    FinishedThreads::EndNow(std::move(own));
  } else {
    FinishedThreads::Wait(std::move(own));
  }
}

// Releases everything that lives on the I/O context, then the context.
// Runs when no core thread uses the context any more.
void ServerCore::Teardown() {
  udp_.Reset();
  acceptRetry_.reset();
  limits_.Reset();
  outboundWatch_.reset();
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
  if (life_.Stopping()) {
    lastError_ = "the server was stopped";
    return -1;
  }
  std::string reason;
  if (udp_.Open(port, reason) != 0) {
    lastError_ = "cannot open a UDP broadcast socket for port " + std::to_string(port) + ": " + reason;
    return -1;
  }
  lastError_.clear();
  return 0;
}

int ServerCore::UdpBroadcast(const std::string& s) { return life_.Stopping() ? -1 : udp_.Broadcast(s); }

}  // namespace NetServer
