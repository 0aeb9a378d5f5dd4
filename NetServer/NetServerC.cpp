// The C interface: a thin layer over CNetServer. A handle is a CNetServer
// whose host functions carry the C callbacks and their user pointer as
// their context (HostCall.h) and call them. No exception leaves a C
// function.
#include "NetServer/NetServerC.h"

#include <memory>
#include <string>

#include "NetServer/HostCall.h"
#include "NetServer/NetServer.h"
#include "NetServer/log/LogControl.h"
#include "NetServer/log/LogEscape.h"

namespace {

// The C callbacks of one handle and their user pointer. Held with the
// handle's host functions (HostCall.h), so a callback in progress keeps
// them even when another callback destroys the handle.
struct CCallbacks {
  NetServer_ConnCallback conn = nullptr;
  NetServer_ConnCallback disconn = nullptr;
  NetServer_RecvCallback recv = nullptr;
  void* user = nullptr;
};

}  // namespace

struct NetServer_Server : CNetServer {
  NetServer_Server(const char* ip, int port) : CNetServer(ip, port) {}

  bool started = false;           // host thread
  bool stopped = false;           // set by the host thread's Stop before Start; read by SetCallbacks
  const char* refusal = nullptr;  // host thread: why this layer refused the last call
};

namespace {

// The callbacks of the handle whose host function is due: the host
// functions below are set only together with a CCallbacks context.
const CCallbacks& Calling() { return *static_cast<const CCallbacks*>(NetServer::CallingContext()); }

void NETSERVER_STDCALL OnConn(const std::string& ip) {
  const CCallbacks& c = Calling();
  c.conn(c.user, ip.c_str());
}

void NETSERVER_STDCALL OnDisConn(const std::string& ip) {
  const CCallbacks& c = Calling();
  c.disconn(c.user, ip.c_str());
}

void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  const CCallbacks& c = Calling();
  c.recv(c.user, ip.c_str(), data, len);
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
  return Guarded<NetServer_Server*>(nullptr, [&] { return new NetServer_Server(ip, port); });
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
  server->refusal = "";  // succeeded: LastError is ""
  auto callbacks = std::make_shared<CCallbacks>();
  callbacks->conn = conn;
  callbacks->disconn = disconn;
  callbacks->recv = recv;
  callbacks->user = user;
  NetServer::SetHostContext(*server, std::move(callbacks));
  server->SetConnFunc(conn != nullptr ? OnConn : nullptr);
  server->SetDisConnFunc(disconn != nullptr ? OnDisConn : nullptr);
  server->SetRecvFunc(recv != nullptr ? OnRecv : nullptr);
  return 0;
}

int NETSERVER_CALL NetServer_SetOption(NetServer_Server* server, int option, long long value) {
  if (server == nullptr) return -1;
  server->refusal = nullptr;
  return Guarded(-1, [&] { return server->SetOption(option, value); });
}

int NETSERVER_CALL NetServer_Start(NetServer_Server* server) {
  if (server == nullptr) return -1;
  server->refusal = nullptr;
  return Guarded(-1, [&] {
    try {
      if (server->Start() != 0) return -1;
    } catch (...) {
      server->refusal = "the server's threads could not be created";
      throw;
    }
    server->started = true;
    return 0;
  });
}

int NETSERVER_CALL NetServer_Write(NetServer_Server* server, const char* ip, const char* data, int len) {
  if (server == nullptr || ip == nullptr) return -1;
  return Guarded(-1, [&] { return server->Write(ip, data, len); });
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
  Guarded(0, [&] {
    server->Stop();
    return 0;
  });
}

void NETSERVER_CALL NetServer_Destroy(NetServer_Server* server) {
  Guarded(0, [&] {
    delete server;
    return 0;
  });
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

}  // extern "C"
