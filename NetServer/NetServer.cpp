#include "NetServer/NetServer.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "NetServer/HostCall.h"
#include "NetServer/core/ServerCore.h"
#include "NetServer/log/LogControl.h"
#include "NetServer/log/LoggerManager.h"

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
int ShownBytes(int len) {
  const std::size_t limit = std::min<std::size_t>(NetServer::LogControl::Instance().BodyLimit(), INT_MAX);
  return len > 0 ? static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len), limit)) : 0;
}

// The object whose host function runs on this thread (see HostCall.h).
thread_local const CNetServer* tlsCalling = nullptr;

// Marks the calling object for the duration of one host function call.
// Restores the previous mark, so nested calls stay right.
class CallingScope {
 public:
  explicit CallingScope(const CNetServer* server) : previous(tlsCalling) { tlsCalling = server; }
  ~CallingScope() { tlsCalling = previous; }
  CallingScope(const CallingScope&) = delete;
  CallingScope& operator=(const CallingScope&) = delete;

 private:
  const CNetServer* previous;
};

}  // namespace

namespace NetServer {
const CNetServer* CallingServer() { return tlsCalling; }
}  // namespace NetServer

CNetServer::CNetServer(const char* ip, int port)
    : initOk(true), core(nullptr), hostConnFunc(nullptr), hostDisConnFunc(nullptr), hostRecvFunc(nullptr) {
  const std::string address = ip != nullptr ? ip : "";
  try {
    core = new NetServer::ServerCore(address, port);
  } catch (const std::system_error& e) {
    // A core that only holds the reason, so that LastError can tell it.
    core = new NetServer::ServerCore("cannot listen on " + address + ":" +
                                     std::to_string(static_cast<unsigned short>(port)) + ": " + e.what());
    initOk = false;
  }
  NetServer::LogControl::Instance().InstallDefaultLog();
}

CNetServer::CNetServer(const CNetServer& other)
    : initOk(other.initOk),
      core(other.core),
      hostConnFunc(other.hostConnFunc.load()),
      hostDisConnFunc(other.hostDisConnFunc.load()),
      hostRecvFunc(other.hostRecvFunc.load()) {
  if (core) core->AddHandle();
}

CNetServer& CNetServer::operator=(const CNetServer& other) {
  if (this == &other) return *this;
  if (other.core) other.core->AddHandle();
  Release();
  initOk = other.initOk;
  core = other.core;
  hostConnFunc = other.hostConnFunc.load();
  hostDisConnFunc = other.hostDisConnFunc.load();
  hostRecvFunc = other.hostRecvFunc.load();
  return *this;
}

CNetServer::~CNetServer() { Release(); }

// Drops this object's hold on the core. The object the slots call into
// stops the server first; the last holder frees it. On one of the core's
// own threads (the object is destroyed inside a callback) freeing would wait
// for that very thread to end, so a thread of its own frees it: the core's
// destructor waits until the calling thread has left the callback and
// finished the core's teardown.
void CNetServer::Release() {
  if (!core) return;
  const bool inCallback = core->OnCoreThread();  // asked first: a Stop made here detaches this thread
  if (core->Owner() == this && !core->IsStopped()) Stop();
  if (core->DropHandle()) {
    if (inCallback) {
      std::thread([orphan = core] { delete orphan; }).detach();
    } else {
      delete core;
    }
  }
  core = nullptr;
}

int CNetServer::InitUdpSocket(unsigned short port) { return initOk ? core->InitUdp(port) : -1; }

// The core's slots call into this object from now on. The slots are set
// only before the core starts; once it runs they stay bound (its threads
// read them without a lock), and a setter only swaps the atomic host
// function they call.
void CNetServer::Bind() {
  if (!core || core->Owner() == this || core->IsStarted()) return;
  core->BindOwner(this);
  core->SetSlots({[this](const std::string& ip) { _ConnFunc(ip); }, [this](const std::string& ip) { _DisConnFunc(ip); },
                  [this](const std::string& ip, const char* data, int len) { _RecvFunc(ip, data, len); }});
}

void CNetServer::SetConnFunc(ConnFunc f) {
  hostConnFunc = f;
  Bind();
}

void CNetServer::SetDisConnFunc(DisConnFunc f) {
  hostDisConnFunc = f;
  Bind();
}

void CNetServer::SetRecvFunc(RecvFunc f) {
  hostRecvFunc = f;
  Bind();
}

int CNetServer::Start() {
  if (!initOk) return -1;  // the reason of the construction stays
  if (!hostConnFunc.load() || !hostDisConnFunc.load() || !hostRecvFunc.load()) {
    core->SetLastError("a callback is missing: set all three before Start");
    return -1;
  }
  if (core->StartAccept() != 0) {
    LogPrintf("Net Start failed");
    LogPrintf("Reason:%s", core->LastError().c_str());
    return -1;
  }
  LogPrintf("Net Start success");
  core->StartThreads();
  return 0;
}

void CNetServer::Stop() {
  if (!initOk) return;
  core->Stop();
  LogPrintf("Net Stop");
  // Written before Stop returns: a host that stops and then exits (where the
  // system may end the logging thread first) keeps every line.
  NetServer::DrainDefaultLogger();
}

int CNetServer::UdpBroadcast(const std::string& s) { return initOk ? core->UdpBroadcast(s) : -1; }

unsigned short CNetServer::LocalPort() const { return initOk ? core->LocalPort() : 0; }

const char* CNetServer::LastError() const { return core ? core->LastError().c_str() : ""; }

int CNetServer::Write(const std::string& ip, const char* data, int len) {
  if (!initOk) return -1;
  const int result = core->Write(ip, data, len);
  // The bytes as text, up to the first zero byte or their end, read in place.
  if (result == 0 && NetServer::LogControl::Instance().PerMessageLines()) {
    LogPrintf("IP:%s, Send:%d,%.*s", ip.c_str(), len, ShownBytes(len), len > 0 ? data : "");
  }
  return result;
}

// The host's function runs first, then the event's log line. A null host
// function is skipped.

void CNetServer::_ConnFunc(const std::string& ip) {
  if (ConnFunc f = hostConnFunc.load()) {
    CallingScope calling(this);
    f(ip);
  }
  LogPrintf("Conn:%s", ip.c_str());
}

void CNetServer::_DisConnFunc(const std::string& ip) {
  if (DisConnFunc f = hostDisConnFunc.load()) {
    CallingScope calling(this);
    f(ip);
  }
  LogPrintf("DisConn:%s", ip.c_str());
}

void CNetServer::_RecvFunc(const std::string& ip, const char* data, int len) {
  if (len > 1) {
    if (RecvFunc f = hostRecvFunc.load()) {
      CallingScope calling(this);
      f(ip, data, len);
    }
  }
  // The text stops at the body's first zero byte; the file logger writes
  // control bytes in their safe form.
  if (NetServer::LogControl::Instance().PerMessageLines()) {
    LogPrintf("IP:%s, Recv:%d,%.*s", ip.c_str(), len, ShownBytes(len), data != nullptr ? data : "");
  }
}
