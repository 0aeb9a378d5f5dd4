// The UDP broadcaster of one server core, which the host may replace.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "NetServer/core/UdpTool.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

// Lock: mutex_ serialises every use of the broadcaster, so its socket is
// used by one thread at a time. No other lock is taken inside it, and it
// is taken inside none.
class UdpChannel {
 public:
  // Broadcasters are opened on `io`, which must outlive them (see Reset).
  explicit UdpChannel(asio::io_context& io);

  UdpChannel(const UdpChannel&) = delete;
  UdpChannel& operator=(const UdpChannel&) = delete;

  // Opens a broadcaster aimed at `port`, replacing the current one. Returns
  // 0, or -1 after Close or when the socket cannot be set up (the previous
  // broadcaster stays), with the reason in `reason` ("the server was
  // stopped", or "cannot open a UDP broadcast socket for port 9: bind:
  // address already in use (EADDRINUSE 98)"). Thread safe.
  int Open(unsigned short port, std::string& reason) NETSERVER_EXCLUDES(mutex_);

  // Sends `s` as one datagram. Returns 0 when sent; -1 without a
  // broadcaster, after Close, or when sending fails. Thread safe.
  int Broadcast(const std::string& s) NETSERVER_EXCLUDES(mutex_);

  // Closes the broadcaster's socket; Open and Broadcast fail from now on.
  // Thread safe.
  void Close() NETSERVER_EXCLUDES(mutex_);

  // Destroys the broadcaster. Thread safe; before the I/O context goes.
  void Reset() NETSERVER_EXCLUDES(mutex_);

 private:
  asio::io_context& io_;
  Mutex mutex_;
  std::shared_ptr<UdpTool> tool_ NETSERVER_GUARDED_BY(mutex_);
  bool closed_ NETSERVER_GUARDED_BY(mutex_) = false;
};

}  // namespace NetServer
