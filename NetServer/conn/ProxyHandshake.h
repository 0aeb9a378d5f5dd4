// The wait for the PROXY header (see ProxyHeader) that a trusted load
// balancer sends before its client's bytes, on a connection accepted from
// the balancer and not yet served as a client.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "NetServer/conn/ProxyHeader.h"

namespace NetServer {

// Reads until the header is complete, found invalid, or `limit` has passed,
// then hands the connection on once:
//  - a header naming a client (IPv4 or IPv6): `arrived` takes the socket, the
//    client's address and port, and the bytes that followed the header in
//    the same reads (the first bytes of the client's frames);
//  - a header of the balancer's own (LOCAL, UNKNOWN, or one that names this
//    very connection, as a balancer's health check in version 1 does), or a
//    connection that ends before its first byte (a health check): closed,
//    and only `checked` is called;
//  - anything else (no header, a malformed, oversized or incomplete one,
//    the limit passed): closed, and `refused` is told the balancer's
//    address and the reason, for one log line.
//
// Threads: the I/O thread that runs the socket's context, for every call
// and completion. Lifetime: held by its pending read and timer, so it lasts
// as long as the wait; an I/O context destroyed meanwhile drops it with
// them, and the socket closes.
class ProxyHandshake : public std::enable_shared_from_this<ProxyHandshake> {
 public:
  using Arrived =
      std::function<void(asio::ip::tcp::socket socket, const std::string& ip, std::uint16_t port, std::string early)>;
  using Refused = std::function<void(const std::string& balancer, const std::string& reason)>;
  using Checked = std::function<void()>;

  // Takes `socket` (connected; the peer's address is read here and throws
  // std::system_error when the peer is already gone). I/O thread.
  ProxyHandshake(asio::ip::tcp::socket socket, std::chrono::steady_clock::duration limit, Arrived arrived,
                 Refused refused, Checked checked);

  ProxyHandshake(const ProxyHandshake&) = delete;
  ProxyHandshake& operator=(const ProxyHandshake&) = delete;

  // Starts the wait and the first read. Once, on the I/O thread; the object
  // must be owned by a shared_ptr.
  void Start();

 private:
  void ReadMore();
  void OnRead(const asio::error_code& ec, std::size_t n);
  void OnTimer(const asio::error_code& ec);
  void Refuse(const std::string& reason);
  void CloseQuietly();
  bool NamesThisConnection(const ProxyHeader::Result& header) const;
  void Close();

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  const std::chrono::steady_clock::duration limit_;
  const Arrived arrived_;
  const Refused refused_;
  const Checked checked_;
  const asio::ip::tcp::endpoint peer_;                 // the balancer's end
  const asio::ip::tcp::endpoint local_;                // the server's end
  const std::string balancer_;                         // the peer's address text
  std::array<char, ProxyHeader::kMaxBytes> received_;  // the first bytes of the connection
  std::size_t filled_ = 0;
  bool done_ = false;  // handed on or closed: later completions do nothing
};

}  // namespace NetServer
