/*
 * Takes a waiting connection from the listener as a raw handle, then gives it to an asio socket.
 */
#include "NetServer/platform/AsyncAccept.h"

#include <cstdint>

#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

asio::error_code AcceptWaiting(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol, asio::ip::tcp::socket& peer) {
  std::uintptr_t handle = 0;
  if (const int error = AcceptConnection(static_cast<std::uintptr_t>(acceptor.native_handle()), handle)) {
    return asio::error_code(error, asio::error::get_system_category());
  }
  asio::error_code ec;
  peer.assign(protocol, static_cast<asio::ip::tcp::socket::native_handle_type>(handle), ec);
  // After a failed assign the handle still belongs to this function and would leak.
  if (ec) CloseSocket(handle);
  return ec;
}

}  // namespace platform
}  // namespace NetServer
