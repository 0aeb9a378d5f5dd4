// The host side of the fault and load tests: one started CNetServer at a
// time behind plain callback functions, as a host application has them.
// By default it echoes every message back to its sender.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/NetServer.h"
#include "ReliabilitySupport.h"

namespace reliability {

struct HostState {
  std::atomic<CNetServer*> server{nullptr};
  std::atomic<bool> echo{true};
  std::atomic<long> conns{0}, disconns{0}, recvs{0}, echoFailures{0};
  // Optional hooks, set before Start and cleared after Stop (the library's
  // threads read them without a lock in between).
  std::function<void(const std::string& ip, const char* data, int len)> onRecv;
  std::function<void(const std::string& ip)> onConn;
  std::function<void(const std::string& ip)> onDisConn;
  // While on, every received body is kept per client address.
  std::atomic<bool> record{false};

  void Keep(const std::string& ip, const char* data, int len) {
    std::lock_guard<std::mutex> lock(recordMutex);
    recorded[ip].emplace_back(data, static_cast<std::size_t>(len));
  }
  std::map<std::string, std::vector<std::string>> Recorded() {
    std::lock_guard<std::mutex> lock(recordMutex);
    return recorded;
  }

  void Reset() {
    server = nullptr;
    echo = true;
    conns = disconns = recvs = echoFailures = 0;
    onRecv = nullptr;
    onConn = nullptr;
    onDisConn = nullptr;
    record = false;
    std::lock_guard<std::mutex> lock(recordMutex);
    recorded.clear();
  }

 private:
  std::mutex recordMutex;
  std::map<std::string, std::vector<std::string>> recorded;
};

inline HostState& Host() {
  static HostState state;
  return state;
}

inline void NETSERVER_STDCALL HostConn(const std::string& ip) {
  ++Host().conns;
  if (Host().onConn) Host().onConn(ip);
}

inline void NETSERVER_STDCALL HostDisConn(const std::string& ip) {
  ++Host().disconns;
  if (Host().onDisConn) Host().onDisConn(ip);
}

inline void NETSERVER_STDCALL HostRecv(const std::string& ip, const char* data, int len) {
  if (Host().record) Host().Keep(ip, data, len);
  ++Host().recvs;
  if (Host().onRecv) Host().onRecv(ip, data, len);
  CNetServer* server = Host().server.load();
  if (Host().echo && server != nullptr && server->Write(ip, data, len) != 0) ++Host().echoFailures;
}

// A started server on a free port of 127.0.0.1 with the host callbacks.
// Null when it could not be started (the test then fails on it).
inline std::unique_ptr<CNetServer> StartHostServer(unsigned short& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    auto server = std::make_unique<CNetServer>("127.0.0.1", port);
    server->SetConnFunc(HostConn);
    server->SetDisConnFunc(HostDisConn);
    server->SetRecvFunc(HostRecv);
    Host().server = server.get();
    if (server->Start() == 0) return server;
    Host().server = nullptr;  // the port was taken meanwhile: try another
  }
  return nullptr;
}

// Fixture base: a fresh host before each test; the server, if the test
// started one, stopped and released after it.
class HostServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Host().Reset(); }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    Host().Reset();
  }

  std::unique_ptr<CNetServer> server_;
  unsigned short port_ = 0;
};

}  // namespace reliability
