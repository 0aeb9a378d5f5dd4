#include "NetServer/core/UdpTool.h"

namespace NetServer {

UdpTool::UdpTool(asio::io_context& io, unsigned short port)
    : udpSocket(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)),
      broadcastEndpoint(asio::ip::address_v4::broadcast(), port) {
  udpSocket.set_option(asio::socket_base::broadcast(true));
}

UdpTool::~UdpTool() { Close(); }

int UdpTool::Broadcast(const std::string& s) {
  asio::error_code ec;
  udpSocket.send_to(asio::buffer(s.data(), s.size()), broadcastEndpoint, 0, ec);
  return ec ? -1 : 0;
}

void UdpTool::Close() {
  asio::error_code ignored;
  if (udpSocket.is_open()) udpSocket.close(ignored);
}

unsigned short UdpTool::LocalPort() const {
  asio::error_code ec;
  const auto endpoint = udpSocket.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace NetServer
