// A connection's way from the accept to Admission: its socket's options,
// the PROXY header of a trusted balancer, and its session.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "NetServer/conn/SessionOwner.h"
#include "NetServer/core/Admission.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/DrainWatch.h"
#include "NetServer/core/Lifecycle.h"
#include "NetServer/core/ServerOptions.h"
#include "NetServer/core/ServerStats.h"

namespace NetServer {

// Every accepted socket gets no-delay and keep-alive. A connection from a
// trusted balancer then waits for its PROXY header (ProxyHandshake) and is
// nobody's meanwhile: no callback is called and it is not in the registry,
// so neither the one connection per client name, nor the cap, nor Write
// sees it; a refusal makes one log line, a health check none. Any other
// connection, and a balancer's once its header named the client, becomes a
// session with the next id, named, and goes to Admission.
//
// The I/O thread only (or before it exists), but for the counts.
class Intake final {
 public:
  // Keeps references to every part; sessions are made for `owner`. Host
  // thread.
  Intake(const ServerOptions& options, std::chrono::steady_clock::duration proxyHeaderWait, ServerStats& stats,
         Admission& admission, SessionOwner& owner, const Lifecycle& life, const DrainWatch& drain,
         const Callbacks& callbacks);

  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Takes an accepted connection. Throws std::system_error when the peer is
  // gone before its address could be read, std::bad_alloc when memory runs
  // out: the socket is closed with it and no id is used. I/O thread.
  void Take(asio::ip::tcp::socket socket);

  // The id given to the latest session. Thread safe.
  SessionId LastSessionId() const { return lastSessionId_.load(); }

  // Connections closed while balancers are trusted before any client was
  // known and without a log line (see ServerCore::QuietCloses). Thread
  // safe.
  std::size_t QuietCloses() const { return quietCloses_.load(); }

 private:
  void AwaitProxyHeader(asio::ip::tcp::socket socket);
  void OnProxyHeader(asio::ip::tcp::socket socket, const std::string& ip, std::uint16_t port, std::string early);
  void AddSession(asio::ip::tcp::socket socket, const std::string* ip, std::uint16_t port, std::string early);
  void Note(const std::string& line) const;

  const ServerOptions& options_;
  const std::chrono::steady_clock::duration proxyHeaderWait_;
  ServerStats& stats_;
  Admission& admission_;
  SessionOwner& owner_;
  const Lifecycle& life_;
  const DrainWatch& drain_;
  const Callbacks& callbacks_;
  std::atomic<SessionId> lastSessionId_{0};  // written on the I/O thread only
  std::atomic<std::size_t> quietCloses_{0};  // written on the I/O thread only
};

}  // namespace NetServer
