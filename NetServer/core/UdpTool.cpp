/*
 * Sets up a broadcast socket step by step in the constructor, turning each failing step into an
 * exception that carries its name, then sends to one fixed endpoint. Broadcast and Close report
 * through error codes instead and do not throw for socket errors.
 */
#include "NetServer/core/UdpTool.h"

#include <cstdint>
#include <system_error>

#include "NetServer/platform/Platform.h"

namespace NetServer {

namespace {

[[noreturn]] void ThrowStepError(const char* step, int error) {
  throw std::system_error(error, platform::ErrorCategory(), step);
}

}  // namespace

UdpTool::UdpTool(asio::io_context& io, unsigned short port)
    : udpSocket(io), broadcastEndpoint(asio::ip::address_v4::broadcast(), port) {
  // Opened here rather than by asio, which would make it inheritable.
  std::uintptr_t handle = 0;
  if (const int error = platform::OpenSocket(platform::SocketType::kDatagram, platform::SocketFamily::kIPv4, handle)) {
    ThrowStepError("open", error);
  }
  asio::error_code ec;
  udpSocket.assign(asio::ip::udp::v4(), static_cast<asio::ip::udp::socket::native_handle_type>(handle), ec);
  if (ec) {
    // The socket object did not take the handle, so it must be closed by hand. Once assign
    // succeeds, a throw from a later step lets udpSocket's own destructor close it, as ~UdpTool
    // does not run for an unfinished object.
    platform::CloseSocket(handle);
    ThrowStepError("open", ec.value());
  }
  udpSocket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) ThrowStepError("bind", ec.value());
  udpSocket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) ThrowStepError("set_option", ec.value());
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

}  // namespace NetServer
