// The server that the copies of one public object share: its setup until
// Start, then the core built from it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "NetServer/NetServerStats.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/ServerCore.h"

namespace NetServer {

// One of three: unusable (an address that could not be used: only its
// reason, no setup and no core), set up (listening, not started), or
// built (the core, started or stopped; the setup keeps only the
// broadcaster it shares with the core). Each operation goes to the core
// once there is one, else to the setup, with the outcomes the core would
// give. No lock: the host thread builds the core, and the operations that
// other threads may call find it through an atomic pointer.
//
// The core is held through a shared pointer whose deleter is
// ServerCore::Release: it stops the core and frees it here, or on the core
// thread that completes the stop.
class SharedServer {
 public:
  // A server set up from `setup` (never null).
  explicit SharedServer(std::unique_ptr<CoreSetup> setup);

  // An unusable server that keeps `openError` as its last error.
  explicit SharedServer(std::string openError);

  // Releases the core, if built (see above). Any thread.
  ~SharedServer();

  SharedServer(const SharedServer&) = delete;
  SharedServer& operator=(const SharedServer&) = delete;

  // True when the address was usable. Thread safe.
  bool Usable() const { return setup_ != nullptr; }

  // The callbacks the core is to be built with, bound through the
  // public object named by `owner` (an identity only), replacing earlier
  // ones. False, binding nothing, for an unusable server or one whose core
  // is built (they stay as they were). Host thread.
  bool Bind(const void* owner, Callbacks callbacks);

  // The object bound last by Bind; null when none was. Host thread.
  const void* Owner() const { return owner_; }

  // Builds the core from the setup, if not built yet, and starts it
  // (ServerCore::Start). Returns -1 with ServerCore::kStartAfterStop after
  // a Stop before Start, -1 with "a callback is missing" when no complete
  // callbacks were bound. Throws std::bad_alloc (the server is then to be
  // stopped). `started` as for ServerCore::Start. Host thread; usable
  // servers only.
  int Start(const std::function<void()>& started = nullptr);

  // As ServerCore::Stop once the core is built; before, closes the setup
  // (the listener goes, every later Start fails). Thread safe.
  void Stop();
  bool IsStopped() const;

  // After Stop: waits until no host callback is in progress but the
  // caller's own (ServerCore::WaitForOtherCallbacks); a server without a
  // core has none. False before Stop and at process exit. Thread safe.
  bool WaitForOtherCallbacks();

  // As the core's, or before it is built the setup's: settings refused
  // ("options are set before Start") once it is built. Host thread.
  int SetOption(int option, long long value);
  int SetProxyProtocol(const std::string& trusted);
  int InitUdp(unsigned short port);
  unsigned short LocalPort() const;
  const std::string& LastError() const;
  // The setup's ListenAddress; "" for an unusable server. Thread safe.
  const std::string& ListenAddress() const;
  void SetLastError(std::string text);

  // As the core's Drain; refused (begun false) before the core is built.
  // Host thread.
  ServerCore::DrainReport Drain(std::chrono::milliseconds timeout,
                                const std::function<void(const ServerCore::DrainCounts&)>& begun);

  // As the core's; before it is built: no client to write to or
  // disconnect, counts of zero, the setup's broadcaster. Thread safe.
  ServerCore::WriteOutcome TryWrite(const std::string& ip, const char* data, int len);
  int Disconnect(const std::string& ip);
  void GetStats(NetServer_Stats& out) const;
  bool GetClientQueue(const std::string& ip, NetServer_ClientQueue& out) const;
  int UdpBroadcast(const std::string& s);

 private:
  const std::unique_ptr<CoreSetup> setup_;     // kept once the core is built, for its broadcaster
  std::shared_ptr<ServerCore> core_;           // host thread
  std::atomic<ServerCore*> running_{nullptr};  // core_.get(), for any thread
  const void* owner_ = nullptr;
  std::string openError_;
};

}  // namespace NetServer
