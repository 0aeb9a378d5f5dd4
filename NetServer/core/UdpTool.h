// Sends UDP broadcast datagrams to 255.255.255.255 on one chosen port.
#pragma once

#include <asio.hpp>
#include <string>

namespace NetServer {

// Not thread safe: its owner (UdpChannel) serialises Broadcast and Close.
class UdpTool {
 public:
  // Opens an IPv4 datagram socket on `io` that no child process inherits,
  // bound to 0.0.0.0 with a port the system chooses, with broadcasting
  // enabled, aimed at `port`. Throws std::system_error of
  // platform::ErrorCategory on failure; what() names the step ("open",
  // "bind" or "set_option") and the reason.
  UdpTool(asio::io_context& io, unsigned short port);
  ~UdpTool();

  UdpTool(const UdpTool&) = delete;
  UdpTool& operator=(const UdpTool&) = delete;

  // Sends the bytes of `s`, all of them, as one datagram. Blocks until the
  // system accepted it. Returns 0 when sent, -1 on any error.
  int Broadcast(const std::string& s);

  // Closes the socket if it is open. Errors are ignored: a socket that
  // fails to close is unusable anyway.
  void Close();

 private:
  asio::ip::udp::socket udpSocket;
  asio::ip::udp::endpoint broadcastEndpoint;
};

}  // namespace NetServer
