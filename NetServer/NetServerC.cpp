// The C interface: a thin layer over CNetServer. A handle is a CNetServer
// whose callbacks call the C callbacks with their user pointer, which they
// capture (HostCall.h). No exception leaves a C function.
//
// A handle lives until the host has destroyed it and no callback of it is
// in progress: a callback on one library thread may still use the handle
// while a callback on the other destroys it. The count of callbacks in
// progress lives in the handle's HandleLife, which the callbacks hold, and
// the server's threads hold the callbacks as long as they run; the handle
// itself is freed by the last of the two, Destroy or the callback that
// returns last.
#include "NetServer/NetServerC.h"

#include <atomic>
#include <memory>
#include <string>

#include "NetServer/HostCall.h"
#include "NetServer/NetServer.h"
#include "NetServer/conn/Net_Msg.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/MetricsText.h"
#include "NetServer/log/LogControl.h"
#include "NetServer/log/LogEscape.h"

namespace {

// The life of one handle, held by its callbacks, so a callback in progress
// keeps it even when another callback destroys the handle.
struct HandleLife {
  NetServer_Server* handle = nullptr;

  // Twice the callbacks in progress, plus kDestroyed once the host has
  // destroyed the handle. A callback counts itself before it reads the
  // flag, and Destroy sets the flag before it reads the count, so either
  // the callback sees the flag and is not made, or Destroy sees the
  // callback and leaves the handle to it.
  static constexpr unsigned kDestroyed = 1;
  static constexpr unsigned kCall = 2;
  std::atomic<unsigned> life{0};
  std::atomic<bool> freed{false};  // the handle has been deleted (once)

  // Before a callback: false when the handle has been destroyed; the
  // callback is then not made.
  bool Enter() {
    if ((life.fetch_add(kCall) & kDestroyed) == 0) return true;
    Leave();
    return false;
  }
  // After a callback (or a refused Enter): the last one after Destroy
  // frees the handle.
  void Leave() {
    if (life.fetch_sub(kCall) - kCall == kDestroyed) FreeHandle();
  }
  // Destroy: frees the handle unless a callback is in progress.
  void Destroyed() {
    if (life.fetch_or(kDestroyed) == 0) FreeHandle();
  }
  void FreeHandle();
};

}  // namespace

struct NetServer_Server : CNetServer {
  NetServer_Server(const char* ip, int port, std::shared_ptr<HandleLife> l) : CNetServer(ip, port), life(std::move(l)) {
    life->handle = this;
  }

  bool started = false;                 // host thread
  bool stopped = false;                 // set by the host thread's Stop before Start; read by SetCallbacks
  std::atomic<bool> stopCalled{false};  // NetServer_Stop was entered (any thread)
  const char* refusal = nullptr;        // host thread: why this layer refused the last call
  const std::shared_ptr<HandleLife> life;
};

namespace {

void HandleLife::FreeHandle() {
  if (freed.exchange(true)) return;
  delete handle;
}

// Counts one callback in progress for as long as it runs.
class CallbackHold {
 public:
  explicit CallbackHold(HandleLife& l) : life_(l), open_(l.Enter()) {}
  ~CallbackHold() {
    if (open_) life_.Leave();
  }
  CallbackHold(const CallbackHold&) = delete;
  CallbackHold& operator=(const CallbackHold&) = delete;
  bool Open() const { return open_; }

 private:
  HandleLife& life_;
  const bool open_;
};

// The handle's callbacks: each set C callback, called with `user` while
// the handle lives; a null one stays unset (and Start refuses).
NetServer::Callbacks CallbacksFor(const std::shared_ptr<HandleLife>& life, NetServer_ConnCallback conn,
                                  NetServer_ConnCallback disconn, NetServer_RecvCallback recv, void* user) {
  NetServer::Callbacks callbacks;
  if (conn != nullptr) {
    callbacks.conn = [life, conn, user](const std::string& ip) {
      const CallbackHold hold(*life);
      if (hold.Open()) conn(user, ip.c_str());
    };
  }
  if (disconn != nullptr) {
    callbacks.disConn = [life, disconn, user](const std::string& ip) {
      const CallbackHold hold(*life);
      if (hold.Open()) disconn(user, ip.c_str());
    };
  }
  if (recv != nullptr) {
    callbacks.recv = [life, recv, user](const std::string& ip, const char* data, int len) {
      const CallbackHold hold(*life);
      if (hold.Open()) recv(user, ip.c_str(), data, len);
    };
  }
  return callbacks;
}

// Runs `f`, turning any exception into `failed`.
template <class R, class F>
R Guarded(R failed, F f) {
  try {
    return f();
  } catch (...) {
    return failed;
  }
}

// Changes one log control of the settings the first server would take now
// (the environment's, or an earlier override) and overrides them with the
// result; `change` returns false for a value it cannot use.
template <class F>
int OverrideLog(F change) {
  return Guarded(-1, [&] {
    NetServer::LogControl& control = NetServer::LogControl::Instance();
    NetServer::LogSettings settings = control.Proposed();
    if (!change(settings)) return -1;
    return control.Override(settings) ? 0 : -1;
  });
}

}  // namespace

extern "C" {

unsigned NETSERVER_CALL NetServer_Version(void) { return NETSERVER_VERSION; }

NetServer_Server* NETSERVER_CALL NetServer_Create(const char* ip, int port) {
  return Guarded<NetServer_Server*>(nullptr,
                                    [&] { return new NetServer_Server(ip, port, std::make_shared<HandleLife>()); });
}

int NETSERVER_CALL NetServer_SetCallbacks(NetServer_Server* server, NetServer_ConnCallback conn,
                                          NetServer_ConnCallback disconn, NetServer_RecvCallback recv, void* user) {
  if (server == nullptr) return -1;
  if (server->started) {
    server->refusal = "callbacks can only be set before Start";
    return -1;
  }
  if (server->stopped) {
    server->refusal = "the server is stopped";
    return -1;
  }
  // Before Start a usable server listens already: no port means the
  // construction failed, whose reason LastError keeps.
  if (server->LocalPort() == 0) {
    server->refusal = nullptr;
    return -1;
  }
  const int result = Guarded(-1, [&] {
    NetServer::SetHostCallbacks(*server, CallbacksFor(server->life, conn, disconn, recv, user));
    return 0;
  });
  server->refusal = result == 0 ? "" : "out of memory while the callbacks were set";  // succeeded: LastError is ""
  return result;
}

int NETSERVER_CALL NetServer_SetOption(NetServer_Server* server, int option, long long value) {
  if (server == nullptr) return -1;
  server->refusal = nullptr;
  return Guarded(-1, [&] { return server->SetOption(option, value); });
}

int NETSERVER_CALL NetServer_SetProxyProtocol(NetServer_Server* server, const char* trusted) {
  if (server == nullptr) return -1;
  server->refusal = nullptr;
  return Guarded(-1, [&] { return server->SetProxyProtocol(trusted); });
}

int NETSERVER_CALL NetServer_Start(NetServer_Server* server) {
  if (server == nullptr) return -1;
  server->refusal = nullptr;
  // Start throws nothing; a failure to start the threads leaves the
  // server stopped, and LastError says why.
  if (server->Start() != 0) return -1;
  server->started = true;
  return 0;
}

int NETSERVER_CALL NetServer_Write(NetServer_Server* server, const char* ip, const char* data, int len) {
  if (server == nullptr || ip == nullptr) return -1;
  return Guarded(-1, [&] { return server->Write(ip, data, len); });
}

int NETSERVER_CALL NetServer_WriteEx(NetServer_Server* server, const char* ip, const char* data, int len) {
  if (server == nullptr || ip == nullptr || len < 0 || (data == nullptr && len > 0)) return NETSERVER_WRITE_INVALID;
  if (static_cast<std::size_t>(len) > kMaxBodySize) return NETSERVER_WRITE_TOO_LONG;  // sent whole or not at all
  return Guarded<int>(NETSERVER_WRITE_REFUSED, [&] { return NetServer::WriteWithResult(*server, ip, data, len); });
}

int NETSERVER_CALL NetServer_Disconnect(NetServer_Server* server, const char* ip) {
  if (server == nullptr || ip == nullptr) return -1;
  return Guarded(-1, [&] { return server->Disconnect(ip); });
}

int NETSERVER_CALL NetServer_Drain(NetServer_Server* server, unsigned timeout_ms) {
  if (server == nullptr) return -1;
  return Guarded(-1, [&] { return server->Drain(timeout_ms); });
}

int NETSERVER_CALL NetServer_GetStats(const NetServer_Server* server, NetServer_Stats* stats) {
  return server != nullptr ? server->GetStats(stats) : -1;
}

int NETSERVER_CALL NetServer_GetClientQueue(const NetServer_Server* server, const char* ip,
                                            NetServer_ClientQueue* queue) {
  if (server == nullptr || ip == nullptr) return -1;
  return Guarded(-1, [&] { return server->GetClientQueue(ip, queue); });
}

int NETSERVER_CALL NetServer_FormatMetrics(const NetServer_Server* server, char* buffer, int size) {
  if (server == nullptr || size < 0 || (buffer == nullptr && size > 0)) return -1;
  return Guarded(-1, [&] {
    const std::string text = server->Metrics();
    if (text.empty()) return -1;  // unusable, or out of memory
    return NetServer::MetricsText::CopyOut(text, buffer, size);
  });
}

int NETSERVER_CALL NetServer_InitUdp(NetServer_Server* server, unsigned short port) {
  if (server == nullptr) return -1;
  server->refusal = nullptr;
  return Guarded(-1, [&] { return server->InitUdpSocket(port); });
}

int NETSERVER_CALL NetServer_UdpBroadcast(NetServer_Server* server, const char* data, int len) {
  if (server == nullptr || len < 0 || (data == nullptr && len > 0)) return -1;
  return Guarded(-1, [&] { return server->UdpBroadcast(std::string(len > 0 ? data : "", len)); });
}

void NETSERVER_CALL NetServer_Stop(NetServer_Server* server) {
  if (server == nullptr) return;
  if (!server->started) server->stopped = true;
  server->stopCalled = true;
  Guarded(0, [&] {
    server->Stop();
    return 0;
  });
}

int NETSERVER_CALL NetServer_WaitForCallbacks(NetServer_Server* server) {
  return server != nullptr && NetServer::WaitForOtherCallbacks(*server) ? 0 : -1;
}

// Stops the server (inside a callback that completes when the callbacks
// return), then drops the host's hold: the handle goes now, or with the
// last callback in progress. A server the host has stopped is not stopped
// (and logged) again: the handle's end waits for a stop still on its way,
// as CNetServer's destructor does.
void NETSERVER_CALL NetServer_Destroy(NetServer_Server* server) {
  if (server == nullptr) return;
  if (!server->stopCalled.load()) server->Stop();
  const std::shared_ptr<HandleLife> life = server->life;  // the handle may go in Destroyed
  life->Destroyed();
}

unsigned short NETSERVER_CALL NetServer_LocalPort(const NetServer_Server* server) {
  return server != nullptr ? server->LocalPort() : 0;
}

const char* NETSERVER_CALL NetServer_LastError(const NetServer_Server* server) {
  if (server == nullptr) return "no server (NULL handle)";
  return server->refusal != nullptr ? server->refusal : server->LastError();
}

int NETSERVER_CALL NetServer_SetLogDir(const char* dir) {
  return OverrideLog([&](NetServer::LogSettings& settings) {
    const std::string text = dir != nullptr ? dir : "";
    // Text in another encoding would name another folder than the host meant.
    if (!NetServer::LogEscape::IsUtf8(text.data(), text.size())) return false;
    settings.dir = text;
    return true;
  });
}

int NETSERVER_CALL NetServer_SetLogLines(const char* lines) {
  return OverrideLog([&](NetServer::LogSettings& settings) {
    if (lines == nullptr) return false;
    std::string problems;
    const NetServer::LogSettings parsed = NetServer::LogSettings::Parse(nullptr, lines, nullptr, problems);
    settings.lines = parsed.lines;
    return problems.empty();
  });
}

int NETSERVER_CALL NetServer_SetLogBody(int bytes) {
  return OverrideLog([&](NetServer::LogSettings& settings) {
    settings.bodyLimit = bytes < 0 ? NetServer::LogSettings::kWholeBody : static_cast<std::size_t>(bytes);
    return true;
  });
}

int NETSERVER_CALL NetServer_SetLogUtc(int utc) {
  return OverrideLog([&](NetServer::LogSettings& settings) {
    if (utc != 0 && utc != 1) return false;
    settings.utc = utc == 1;
    return true;
  });
}

int NETSERVER_CALL NetServer_SetLogMaxSize(long long bytes) {
  return OverrideLog([&](NetServer::LogSettings& settings) {
    using NetServer::LogSettings;
    if (bytes < static_cast<long long>(LogSettings::kMinFileSize) ||
        static_cast<unsigned long long>(bytes) > LogSettings::kMaxFileSize) {
      return false;
    }
    settings.maxFileSize = static_cast<std::size_t>(bytes);
    return true;
  });
}

int NETSERVER_CALL NetServer_SetLogMaxFiles(int files) {
  return OverrideLog([&](NetServer::LogSettings& settings) {
    if (files < 1 || static_cast<std::size_t>(files) > NetServer::LogSettings::kMaxFiles) return false;
    settings.maxFiles = static_cast<std::size_t>(files);
    return true;
  });
}

int NETSERVER_CALL NetServer_SetLogKeepFree(const char* amount) {
  return OverrideLog([&](NetServer::LogSettings& settings) {
    std::string problems;
    settings.keepFree = NetServer::LogSettings().keepFree;  // NULL or "": the default
    settings.ParseDiskUse(nullptr, nullptr, amount, problems);
    return problems.empty();
  });
}

}  // extern "C"
