#include "NetServer/NetServer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "NetServer/HostCall.h"
#include "NetServer/NetServerC.h"
#include "NetServer/conn/ClientAddress.h"
#include "NetServer/conn/Net_Msg.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/FinishedThreads.h"
#include "NetServer/core/MetricsText.h"
#include "NetServer/core/ServerCore.h"
#include "NetServer/core/SharedServer.h"
#include "NetServer/log/Log.h"
#include "NetServer/log/LogControl.h"
#include "NetServer/log/LoggerManager.h"
#include "NetServer/platform/ModuleState.h"

namespace {

// The default-logger holder and the log settings are function-local
// statics, destroyed at exit in the reverse order of their creation. Made
// by the first CNetServer, they would be destroyed before a host object
// whose destructor was registered earlier, for example a static smart
// pointer that the host fills in main: its CNetServer then stops and logs
// through a destroyed holder at exit (a crash). Creating them while the
// library loads makes them outlive every static object of the host. (On
// Windows the DLL's statics end after the host's anyway.)
[[maybe_unused]] const bool g_loggingReady = (NetServer::LogControl::Instance(), LoggerManager::Instance(), true);

// How many bytes of a message body its Recv/Send line shows: the operator's
// limit, if any. The text also stops at the body's first zero byte.
std::size_t ShownBytes(int len) {
  return len > 0 ? std::min<std::size_t>(static_cast<std::size_t>(len), NetServer::LogControl::Instance().BodyLimit())
                 : 0;
}

// Why an object whose construction ran out of memory is unusable.
const char kOutOfMemory[] = "out of memory while the server was being built";

// Why a moved-from object is unusable.
const char kMovedFrom[] = "the object was moved from: it has no server";

// Runs `f`, turning any exception into `failed`: no exception leaves the
// library's public functions.
template <class R, class F>
R Guarded(R failed, F f) noexcept {
  try {
    return f();
  } catch (...) {
    return failed;
  }
}

// Runs `f`, dropping any exception it throws.
template <class F>
void Quietly(F f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// A table of its own with the same functions and context.
template <class Table>
std::shared_ptr<Table> CopyOf(const Table& from) {
  auto copy = std::make_shared<Table>();
  copy->conn = from.conn.load();
  copy->disConn = from.disConn.load();
  copy->recv = from.recv.load();
  copy->adapter = from.adapter;
  return copy;
}

// The stop of a usable server through its public object: the server stops
// (see ServerCore::Stop), and "Net Stop" is logged.
void StopAndLog(NetServer::SharedServer& server) {
  Quietly([&] { server.Stop(); });
  Quietly([] {
    NetServer::FinishedThreads::Collect();
    // At process exit the system has ended the logging thread, perhaps
    // inside the log's locks: nothing more is logged.
    if (NetServer::ModuleState::Current() == NetServer::ModuleState::Phase::kProcessExit) return;
    LogPrintf("Net Stop");
    // Written before Stop returns: a host that stops and then exits (where
    // the system may end the logging thread first) keeps every line.
    NetServer::DrainDefaultLogger();
  });
}

// The stop of a server that its last object lets go of, with Stop's log
// line when callbacks were ever bound (as the one object of a server
// always did); a server stopped already is left as it is.
void StopLast(NetServer::SharedServer& server) noexcept {
  if (server.Owner() == nullptr) return;
  bool stopped = true;
  Quietly([&] { stopped = server.IsStopped(); });
  if (!stopped) StopAndLog(server);
}

// The deleter of the shared pointer that the copies of one object hold:
// the last of them stops the server first (StopLast); the server then
// releases its core (SharedServer).
void LetGo(NetServer::SharedServer* server) noexcept {
  StopLast(*server);
  delete server;
}

}  // namespace

namespace NetServer {

// What one public object holds: its share of the server.
struct ServerRef {
  std::shared_ptr<SharedServer> shared;
};

void SetHostCallbacks(CNetServer& server, Callbacks callbacks) {
  if (!server.server) return;
  callbacks.note = nullptr;
  server.host->adapter = std::make_shared<const Callbacks>(std::move(callbacks));
  server.Bind();
}

int WriteWithResult(CNetServer& server, const std::string& ip, const char* data, int len) {
  return server.WriteCode(ip, data, len);
}

bool WaitForOtherCallbacks(CNetServer& server) {
  if (server.server == nullptr) return true;  // moved from, or out of memory: it never had callbacks
  return Guarded(false, [&] { return server.server->shared->WaitForOtherCallbacks(); });
}

}  // namespace NetServer

CNetServer::CNetServer(const char* ip, int port) : initOk(false), server(nullptr) {
  // Out of memory anywhere here, the object stays unusable: server and
  // host null, LastError kOutOfMemory.
  try {
    host = std::make_shared<HostFunctions>();
    // The threads of servers freed inside their own callbacks end here, on
    // a host thread, rather than at a moment of their own.
    NetServer::FinishedThreads::Collect();
    const std::string address = ip != nullptr ? ip : "";
    // The reasons are in the library's words ("bind: address already in
    // use (EADDRINUSE 98)", Acceptor), whatever the system's language.
    std::string reason;
    std::unique_ptr<NetServer::CoreSetup> setup;
    try {
      setup = std::make_unique<NetServer::CoreSetup>(address, port);
    } catch (const std::system_error& e) {
      reason = e.what();
    } catch (const std::invalid_argument& e) {
      reason = e.what();
    }
    const bool usable = setup != nullptr;
    // An unusable address builds no server: only its reason is kept, for
    // LastError.
    NetServer::SharedServer* shared =
        usable ? new NetServer::SharedServer(std::move(setup))
               : new NetServer::SharedServer("cannot listen on " +
                                             NetServer::AddressWithPort(address, static_cast<std::uint16_t>(port)) +
                                             ": " + reason);
    std::shared_ptr<NetServer::SharedServer> owned(shared, LetGo);  // a failure here lets go of it
    server = new NetServer::ServerRef{std::move(owned)};
    initOk = usable;
  } catch (...) {
    host.reset();
    return;
  }
  try {
    NetServer::LogControl::Instance().InstallDefaultLog();
  } catch (...) {
    // The server runs without its log file.
  }
}

// The table a moved-from object holds: it owns nothing (no allocation, so
// a move cannot fail), and nothing writes it, since every setter refuses an
// object without a server.
std::shared_ptr<CNetServer::HostFunctions> CNetServer::MovedFromTable() noexcept {
  static HostFunctions table;
  return std::shared_ptr<HostFunctions>(std::shared_ptr<HostFunctions>(), &table);
}

void CNetServer::LeaveMovedFrom() noexcept {
  initOk = false;
  server = nullptr;
  host = MovedFromTable();
}

// A copy that cannot be made (out of memory) is unusable, like a failed
// construction; a copy of a moved-from object is moved-from too.
CNetServer::CNetServer(const CNetServer& other) : initOk(false), server(nullptr) {
  if (!other.server) {
    if (other.host) host = MovedFromTable();
    return;
  }
  try {
    host = CopyOf(*other.host);
    server = new NetServer::ServerRef{other.server->shared};
  } catch (...) {
    host.reset();
    return;
  }
  initOk = other.initOk;
}

CNetServer& CNetServer::operator=(const CNetServer& other) {
  if (this == &other) return *this;
  const bool otherMovedFrom = !other.server && other.host;
  std::shared_ptr<HostFunctions> table;
  NetServer::ServerRef* ref = nullptr;
  if (other.server && other.host) {
    try {
      table = CopyOf(*other.host);
      ref = new NetServer::ServerRef{other.server->shared};
    } catch (...) {
      // Out of memory: this object lets go of its server and is unusable.
      table.reset();
    }
  }
  Release();
  initOk = ref != nullptr ? other.initOk : false;
  server = ref;
  host = otherMovedFrom ? MovedFromTable() : std::move(table);
  return *this;
}

CNetServer::CNetServer(CNetServer&& other) noexcept
    : initOk(other.initOk), server(other.server), host(std::move(other.host)) {
  other.LeaveMovedFrom();
}

CNetServer& CNetServer::operator=(CNetServer&& other) noexcept {
  if (this == &other) return *this;
  Release();
  initOk = other.initOk;
  server = other.server;
  host = std::move(other.host);
  other.LeaveMovedFrom();
  return *this;
}

CNetServer::~CNetServer() { Release(); }

// Drops this object's share of the server. The last one stops the server
// and releases its core, which is freed here or, when this runs inside a
// callback or inside the loader, on the core thread that completes the
// stop (LetGo, ServerCore::Release). Inside a callback the callback in
// progress on the library's other thread may still use this object: the
// last one waits, once the server is stopped, until that callback has
// returned (not for its own thread's), and only then lets go of anything.
// A count of one is final: another object could only be copied from this
// one, which is going. Inside the loader the stop itself waits for every
// callback; at process exit nothing is waited for
// (Lifecycle::WaitForOtherCallbacks).
void CNetServer::Release() {
  if (!server) return;
  if (server->shared.use_count() == 1 && !NetServer::ModuleState::InsideLoader()) {
    NetServer::SharedServer& shared = *server->shared;
    StopLast(shared);
    Quietly([&] { shared.WaitForOtherCallbacks(); });
  }
  delete server;
  server = nullptr;
  Quietly([] { NetServer::FinishedThreads::Collect(); });
}

int CNetServer::InitUdpSocket(unsigned short port) {
  return initOk ? Guarded(-1, [&] { return server->shared->InitUdp(port); }) : -1;
}

// The server is to call this object's host functions: the callbacks its
// core is built with are bound to them, until the core is built (its
// threads read them without a lock). Once it runs a setter only swaps the
// atomic host function they call.
void CNetServer::Bind() {
  NetServer::SharedServer& shared = *server->shared;
  if (shared.Owner() == host.get()) return;
  // Out of memory the callbacks stay as they were, and Start reports a
  // missing callback. The owner is named by its table, which the callbacks
  // hold, so no later object or table can have its address while the
  // server lives.
  Quietly([&] {
    shared.Bind(host.get(),
                {[h = host](const std::string& ip) { _ConnFunc(*h, ip); },
                 [h = host](const std::string& ip) { _DisConnFunc(*h, ip); },
                 [h = host](const std::string& ip, const char* data, int len) { _RecvFunc(*h, ip, data, len); },
                 [](const std::string& line) { LogPrintf("%s", line.c_str()); },
                 [](const std::string& ip, const char* data, int len) { LogRecv(ip, data, len); }});
  });
}

bool CNetServer::HasAll(const HostFunctions& host) {
  if (host.adapter) return host.adapter->conn && host.adapter->disConn && host.adapter->recv;
  return host.conn.load() && host.disConn.load() && host.recv.load();
}

void CNetServer::SetConnFunc(ConnFunc f) {
  if (!server) return;
  host->conn = f;
  Bind();
}

void CNetServer::SetDisConnFunc(DisConnFunc f) {
  if (!server) return;
  host->disConn = f;
  Bind();
}

void CNetServer::SetRecvFunc(RecvFunc f) {
  if (!server) return;
  host->recv = f;
  Bind();
}

int CNetServer::SetOption(int option, long long value) {
  return initOk ? Guarded(-1, [&] { return server->shared->SetOption(option, value); }) : -1;
}

int CNetServer::SetProxyProtocol(const char* trusted) {
  return initOk ? Guarded(-1, [&] { return server->shared->SetProxyProtocol(trusted != nullptr ? trusted : ""); }) : -1;
}

int CNetServer::Start() {
  if (!initOk) return -1;  // the reason of the construction stays
  NetServer::SharedServer& shared = *server->shared;
  // A stopped server is refused for being stopped (SharedServer::Start),
  // whatever its callbacks.
  if (!shared.IsStopped() && !HasAll(*host)) {
    Quietly([&] { shared.SetLastError("a callback is missing: set all three before Start"); });
    return -1;
  }
  int result = -1;
  try {
    // The success line is written before any thread of the server can log.
    result = shared.Start([] { LogPrintf("Net Start success"); });
  } catch (...) {
    // Out of memory before the core was built: the server is left
    // stopped, as after a failed start of its threads.
    Quietly([&] { shared.Stop(); });
  }
  if (result != 0 && shared.LastError().empty()) {
    Quietly([&] { shared.SetLastError("out of memory while the server was being started"); });
  }
  if (result != 0) {
    Quietly([&] {
      LogPrintf("Net Start failed");
      LogPrintf("Reason:%s", LastError());
    });
  }
  return result;
}

void CNetServer::Stop() {
  if (initOk) StopAndLog(*server->shared);
}

int CNetServer::UdpBroadcast(const std::string& s) {
  return initOk ? Guarded(-1, [&] { return server->shared->UdpBroadcast(s); }) : -1;
}

int CNetServer::Disconnect(const std::string& ip) {
  return initOk ? Guarded(-1, [&] { return server->shared->Disconnect(ip); }) : -1;
}

// A drain that begins is logged at its start (before any client's end) and
// at its end, and then stops as Stop does, with its line.
int CNetServer::Drain(unsigned timeoutMs) {
  if (!initOk) return -1;
  NetServer::SharedServer& shared = *server->shared;
  // Out of memory before the drain began, nothing was done.
  const NetServer::ServerCore::DrainReport report = Guarded(NetServer::ServerCore::DrainReport(), [&] {
    return shared.Drain(std::chrono::milliseconds(timeoutMs), [timeoutMs](const auto& at) {
      LogPrintf("%s", ("Net Drain: " + std::to_string(at.clients) + " clients, " + std::to_string(at.toDeliver) +
                       " received messages to deliver, " + std::to_string(at.toSend) +
                       " queued messages to send, timeout " + std::to_string(timeoutMs) + " ms")
                          .c_str());
    });
  });
  if (!report.begun) return -1;
  Quietly([&] {
    const std::string took = std::to_string(report.took.count()) + " ms";
    if (report.complete) {
      LogPrintf(
          "%s",
          ("Net Drain complete: " + std::to_string(report.atStart.clients) + " clients ended in " + took).c_str());
    } else {
      LogPrintf("%s", ((report.stopped ? "Net Drain stopped after " : "Net Drain timed out after ") + took + ": " +
                       std::to_string(report.left.clients) + " clients left, " + std::to_string(report.left.toDeliver) +
                       " received messages dropped, " + std::to_string(report.left.toSend) + " queued messages dropped")
                          .c_str());
    }
  });
  StopAndLog(shared);
  return report.complete ? 0 : -1;
}

static_assert(sizeof(NetServer_Stats) == NETSERVER_STATS_SIZE_V1 + 2 * 8, "NetServer_Stats grows at its end only");

int CNetServer::GetStats(NetServer_Stats* stats) const {
  if (!initOk || stats == nullptr || stats->size < NETSERVER_STATS_SIZE_V1) return -1;
  return Guarded(-1, [&] {
    NetServer_Stats all{};
    server->shared->GetStats(all);
    if (const auto log = std::dynamic_pointer_cast<::Log>(LoggerManager::Instance().Get())) {
      all.log_lines_lost = log->LostLines();
    }
    // A caller's struct of an older version gets the fields it has.
    const std::size_t fits = std::min<std::size_t>(static_cast<std::size_t>(stats->size), sizeof all);
    std::memcpy(reinterpret_cast<char*>(stats) + sizeof stats->size,
                reinterpret_cast<const char*>(&all) + sizeof all.size, fits - sizeof all.size);
    return 0;
  });
}

static_assert(sizeof(NetServer_ClientQueue) == NETSERVER_CLIENT_QUEUE_SIZE_V1,
              "NetServer_ClientQueue grows at its end only");

int CNetServer::GetClientQueue(const std::string& ip, NetServer_ClientQueue* queue) const {
  if (!initOk || queue == nullptr || queue->size < NETSERVER_CLIENT_QUEUE_SIZE_V1) return -1;
  return Guarded(-1, [&] {
    NetServer_ClientQueue all{};
    if (!server->shared->GetClientQueue(ip, all)) return -1;
    const std::size_t fits = std::min<std::size_t>(static_cast<std::size_t>(queue->size), sizeof all);
    std::memcpy(reinterpret_cast<char*>(queue) + sizeof queue->size,
                reinterpret_cast<const char*>(&all) + sizeof all.size, fits - sizeof all.size);
    return 0;
  });
}

std::string CNetServer::Metrics() const {
  return Guarded(std::string(), [&] {
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    if (GetStats(&stats) != 0) return std::string();
    return NetServer::MetricsText::Format(stats, server->shared->ListenAddress());
  });
}

unsigned short CNetServer::LocalPort() const { return initOk ? server->shared->LocalPort() : 0; }

const char* CNetServer::LastError() const {
  if (server) return server->shared->LastError().c_str();
  return host ? kMovedFrom : kOutOfMemory;
}

int CNetServer::Write(const std::string& ip, const char* data, int len) {
  return WriteCode(ip, data, len) == NETSERVER_WRITE_QUEUED ? 0 : -1;
}

// Write's outcome as a NetServer_WriteResult.
int CNetServer::WriteCode(const std::string& ip, const char* data, int len) {
  if (!initOk) return NETSERVER_WRITE_STOPPED;
  const int result = Guarded<int>(NETSERVER_WRITE_REFUSED, [&] {
    switch (server->shared->TryWrite(ip, data, len)) {
      case NetServer::ServerCore::WriteOutcome::kQueued:
        return NETSERVER_WRITE_QUEUED;
      case NetServer::ServerCore::WriteOutcome::kUnknownClient:
        return NETSERVER_WRITE_UNKNOWN_CLIENT;
      case NetServer::ServerCore::WriteOutcome::kRefused:
        return NETSERVER_WRITE_REFUSED;
      case NetServer::ServerCore::WriteOutcome::kStopped:
        return NETSERVER_WRITE_STOPPED;
      case NetServer::ServerCore::WriteOutcome::kInvalid:
        break;
    }
    return NETSERVER_WRITE_INVALID;
  });
  // The bytes sent (the first kMaxBodySize) as text, up to the first zero
  // byte or their end, read in place.
  if (result == 0) {
    Quietly([&] {
      if (NetServer::LogControl::Instance().PerMessageLines()) {
        const int sent = std::min<int>(len, static_cast<int>(kMaxBodySize));
        LogMessageLine("Send", ip, sent, sent > 0 ? data : nullptr, ShownBytes(sent));
      }
    });
  }
  return result;
}

// The host's function runs first, then the event's log line. A null host
// function is skipped. An exception of either (a host that throws, a log
// line out of memory) ends there: the library's thread goes on.

void CNetServer::_ConnFunc(const HostFunctions& host, const std::string& ip) {
  if (host.adapter) {
    Quietly([&] { host.adapter->conn(ip); });
  } else if (ConnFunc f = host.conn.load()) {
    Quietly([&] { f(ip); });
  }
  Quietly([&] { LogPrintf("Conn:%s", ip.c_str()); });
}

void CNetServer::_DisConnFunc(const HostFunctions& host, const std::string& ip) {
  if (host.adapter) {
    Quietly([&] { host.adapter->disConn(ip); });
  } else if (DisConnFunc f = host.disConn.load()) {
    Quietly([&] { f(ip); });
  }
  Quietly([&] { LogPrintf("DisConn:%s", ip.c_str()); });
}

// Every message the core hands over goes to the host: the short ones that
// are not delivered reach LogRecv alone (ServerCore::Deliver).
void CNetServer::_RecvFunc(const HostFunctions& host, const std::string& ip, const char* data, int len) {
  if (host.adapter) {
    Quietly([&] { host.adapter->recv(ip, data, len); });
  } else if (RecvFunc f = host.recv.load()) {
    Quietly([&] { f(ip, data, len); });
  }
  LogRecv(ip, data, len);
}

// The text stops at the body's first zero byte; the file logger writes
// control bytes in their safe form.
void CNetServer::LogRecv(const std::string& ip, const char* data, int len) {
  Quietly([&] {
    if (NetServer::LogControl::Instance().PerMessageLines()) {
      LogMessageLine("Recv", ip, len, data, ShownBytes(len));
    }
  });
}
