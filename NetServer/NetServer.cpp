#include "NetServer/NetServer.h"

#include <spdlog/details/registry.h>

#include <functional>
#include <memory>
#include <system_error>

#include "NetServer/core/FinishedThreads.h"
#include "NetServer/core/ServerCore.h"
#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"
#include "NetServer/platform/ModuleState.h"

namespace {

// The default-logger holder and spdlog's registry are function-local
// statics, destroyed at exit in the reverse order of their creation. Made
// by the first CNetServer, they would be destroyed before a host object
// whose destructor was registered earlier, for example a static smart
// pointer that the host fills in main: its CNetServer then stops and logs
// through a destroyed holder at exit (a crash). Creating both while the
// library loads, the registry first because the holder's logger drops its
// registration when it goes, makes them outlive every static object of the
// host. (On Windows the DLL's statics end after the host's anyway.)
[[maybe_unused]] const bool g_loggingReady = (spdlog::details::registry::instance(), LoggerManager::Instance(), true);

}  // namespace

CNetServer::CNetServer(const char* ip, int port)
    : initOk(true), core(nullptr), host(std::make_shared<HostFunctions>()) {
  // The threads of servers freed inside their own callbacks end here, on a
  // host thread, rather than at a moment of their own.
  NetServer::FinishedThreads::Collect();
  try {
    core = new NetServer::ServerCore(ip != nullptr ? ip : "", port);
  } catch (const std::system_error&) {
    core = nullptr;
    initOk = false;
  }
  if (!LoggerManager::Instance().Get()) {
    try {
      auto log = std::make_shared<Log>("netcommlog", true);
      log->SetLevel(logger::LOG_DEBUG);
      LoggerManager::Instance().Set(log);
    } catch (...) {
      delete core;  // nothing refers to it yet; its listening socket closes
      core = nullptr;
      throw;
    }
  }
}

namespace {

// A table of its own with the same functions.
template <class Table>
std::shared_ptr<Table> CopyOf(const Table& from) {
  auto copy = std::make_shared<Table>();
  copy->conn = from.conn.load();
  copy->disConn = from.disConn.load();
  copy->recv = from.recv.load();
  return copy;
}

}  // namespace

CNetServer::CNetServer(const CNetServer& other) : initOk(other.initOk), core(other.core), host(CopyOf(*other.host)) {
  if (core) core->AddHandle();
}

CNetServer& CNetServer::operator=(const CNetServer& other) {
  if (this == &other) return *this;
  if (other.core) other.core->AddHandle();
  Release();
  initOk = other.initOk;
  core = other.core;
  host = CopyOf(*other.host);
  return *this;
}

CNetServer::~CNetServer() { Release(); }

// Drops this object's hold on the core. The object the slots were bound to
// stops the server first; the last holder releases the core, which is freed
// here or, when this runs inside a callback or inside the loader, on the
// core thread that completes the stop (ServerCore::Release).
void CNetServer::Release() {
  if (!core) return;
  if (core->Owner() == this && !core->IsStopped()) Stop();
  if (core->DropHandle()) core->Release();
  core = nullptr;
  NetServer::FinishedThreads::Collect();
}

int CNetServer::InitUdpSocket(unsigned short port) { return core ? core->InitUdp(port) : -1; }

// The core's slots call this object's host functions from now on. The
// slots are set only before the core starts; once it runs they stay bound
// (its threads read them without a lock), and a setter only swaps the
// atomic host function they call.
void CNetServer::Bind() {
  if (!core || core->Owner() == this || core->IsStarted()) return;
  core->BindOwner(this);
  core->SetSlots({[h = host](const std::string& ip) { _ConnFunc(*h, ip); },
                  [h = host](const std::string& ip) { _DisConnFunc(*h, ip); },
                  [h = host](const std::string& ip, const char* data, int len) { _RecvFunc(*h, ip, data, len); }});
}

void CNetServer::SetConnFunc(ConnFunc f) {
  host->conn = f;
  Bind();
}

void CNetServer::SetDisConnFunc(DisConnFunc f) {
  host->disConn = f;
  Bind();
}

void CNetServer::SetRecvFunc(RecvFunc f) {
  host->recv = f;
  Bind();
}

int CNetServer::Start() {
  if (!initOk || !core || !host->conn.load() || !host->disConn.load() || !host->recv.load()) return -1;
  if (core->StartAccept() != 0) {
    LogPrintf("Net Start failed");
    return -1;
  }
  LogPrintf("Net Start success");
  core->StartThreads();
  return 0;
}

void CNetServer::Stop() {
  if (!core) return;
  core->Stop();
  NetServer::FinishedThreads::Collect();
  // At process exit the system has ended the logging thread, perhaps
  // inside the log's locks: nothing more is logged.
  if (NetServer::ModuleState::Current() == NetServer::ModuleState::Phase::kProcessExit) return;
  LogPrintf("Net Stop");
  // Written before Stop returns: a host that stops and then exits (where the
  // system may end the logging thread first) keeps every line.
  DrainDefaultLogger();
}

int CNetServer::UdpBroadcast(const std::string& s) { return core ? core->UdpBroadcast(s) : -1; }

int CNetServer::Write(const std::string& ip, const char* data, int len) {
  if (!core) return -1;
  const int result = core->Write(ip, data, len);
  // The bytes as text, up to the first zero byte or their end, read in place.
  if (result == 0) LogPrintf("IP:%s, Send:%d,%.*s", ip.c_str(), len, len > 0 ? len : 0, len > 0 ? data : "");
  return result;
}

// The host's function runs first, then the event's log line. A null host
// function is skipped.

void CNetServer::_ConnFunc(const HostFunctions& host, const std::string& ip) {
  if (ConnFunc f = host.conn.load()) f(ip);
  LogPrintf("Conn:%s", ip.c_str());
}

void CNetServer::_DisConnFunc(const HostFunctions& host, const std::string& ip) {
  if (DisConnFunc f = host.disConn.load()) f(ip);
  LogPrintf("DisConn:%s", ip.c_str());
}

void CNetServer::_RecvFunc(const HostFunctions& host, const std::string& ip, const char* data, int len) {
  if (len > 1) {
    if (RecvFunc f = host.recv.load()) f(ip, data, len);
  }
  // A received body is followed by a zero byte (Net_Msg), so it can be
  // logged as text without a copy; the text stops at its first zero byte.
  LogPrintf("IP:%s, Recv:%d,%s", ip.c_str(), len, data != nullptr ? data : "");
}
