// What a server core is built from, gathered before it starts.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "NetServer/core/Acceptor.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/ServerOptions.h"
#include "NetServer/core/UdpChannel.h"

namespace NetServer {

// The part of a server that exists before Start: the I/O context with the
// listening socket, opened and bound at construction (an address in use
// and LocalPort are seen then), and the UDP broadcaster on it; the
// settings, from the environment's defaults and then what SetOption and
// SetProxyProtocol changed; the callbacks. ServerCore is built from it
// whole and takes all of it. A setup closed before that (a Stop before
// Start) listens on nothing and refuses every change.
//
// Host thread, but for Close, Closed and UdpBroadcast, which are thread
// safe. No lock of its own (the broadcaster has one).
class CoreSetup {
 public:
  // Reads the environment's defaults (a variable that cannot be read is
  // reported on standard error), then opens the listener as
  // Acceptor::Acceptor does, and throws as it does.
  CoreSetup(const std::string& ip, int port);

  CoreSetup(const CoreSetup&) = delete;
  CoreSetup& operator=(const CoreSetup&) = delete;

  // Sets one per-server setting (a NetServer_Option). Returns 0, or -1 with
  // a reason in LastError for an unknown option, a value out of range, or
  // a closed setup.
  int SetOption(int option, long long value);

  // Sets the load balancers trusted to send a PROXY header (v1 or v2) before
  // their clients' bytes: comma-separated IPv4 or IPv6 addresses or CIDR
  // ranges, "" for none (the default, or NETSERVER_PROXY_PROTOCOL's). A
  // connection from one of them is served as the client its header names,
  // from the header on; one without a valid header within
  // kProxyHeaderWait is closed. Returns 0, or -1 with a reason in LastError
  // for other text (the list stays as it was) or a closed setup.
  int SetProxyProtocol(const std::string& trusted);

  // How long a trusted balancer's connection may take to send its header.
  static constexpr std::chrono::seconds kProxyHeaderWait{5};

  // For tests only: another wait than kProxyHeaderWait.
  void SetProxyHeaderWait(std::chrono::milliseconds wait) { proxyHeaderWait_ = wait; }

  // The callbacks the core will call (see Callbacks), replacing earlier ones.
  void SetCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  bool HasCallbacks() const { return callbacks_.Complete(); }

  const ServerOptions& Options() const { return options_; }

  // The UDP broadcaster, as ServerCore::InitUdp and UdpBroadcast: the
  // same one goes over to the core.
  int InitUdp(unsigned short port);
  int UdpBroadcast(const std::string& s) { return udp_ ? udp_->Broadcast(s) : -1; }

  // A Stop before Start: closes the listener and the broadcaster; final.
  // Not once the core has been built from it.
  void Close();
  bool Closed() const { return closed_.load(); }

  // The port listened on; 0 once closed.
  unsigned short LocalPort() const { return localPort_; }

  // The address and port the listener was opened on ("127.0.0.1:9000",
  // "[::1]:9000"), kept after Close and once the core is built. Thread
  // safe (fixed by the constructor).
  const std::string& ListenAddress() const { return listenAddress_; }

  // Why the last construction, SetOption, SetProxyProtocol or InitUdp
  // failed; empty when it succeeded. The public object records its own
  // refusals here too.
  const std::string& LastError() const { return lastError_; }
  void SetLastError(std::string text) { lastError_ = std::move(text); }

 private:
  friend class ServerCore;  // takes everything

  int Refuse(std::string reason);

  // Declared first so that it is destroyed last: the listener and the
  // broadcaster live on it.
  std::unique_ptr<asio::io_context> ioContext_;
  std::unique_ptr<Acceptor> acceptor_;
  std::shared_ptr<UdpChannel> udp_;  // the core shares it once built
  ServerOptions options_;
  std::chrono::steady_clock::duration proxyHeaderWait_{kProxyHeaderWait};
  Callbacks callbacks_;
  unsigned short localPort_ = 0;
  std::string listenAddress_;
  std::string lastError_;
  std::atomic<bool> closed_{false};
};

}  // namespace NetServer
