// The asynchronous accept of the completion port: AcceptEx into a socket
// that OpenSocket made non-inheritable before the connection arrives, so
// that no process created in the meantime receives it.
#include <winsock2.h>
// After winsock2.h:
#include <mswsock.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>

#include "NetServer/platform/AsyncAccept.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {
namespace platform {

namespace {

// AcceptEx writes the local and the remote address, each with 16 bytes to
// spare, into the buffer of the pending accept; room for IPv6 ones, which
// IPv4 ones fit in too.
constexpr DWORD kAddressRoom = sizeof(sockaddr_in6) + 16;

// The socket that waits for a connection, closed unless it was handed on.
struct PendingAccept {
  SOCKET peer = INVALID_SOCKET;
  char addresses[2 * kAddressRoom] = {};

  PendingAccept() = default;
  PendingAccept(const PendingAccept&) = delete;
  PendingAccept& operator=(const PendingAccept&) = delete;
  ~PendingAccept() {
    if (peer != INVALID_SOCKET) closesocket(peer);
  }
};

asio::error_code SystemError(int error) { return asio::error_code(error, asio::error::get_system_category()); }

// The same meanings as asio's own accept gives to these completion codes.
asio::error_code Translated(const asio::error_code& ec) {
  if (ec.value() == ERROR_NETNAME_DELETED) return asio::error::connection_aborted;  // reset before it was taken
  if (ec.value() == ERROR_PORT_UNREACHABLE) return asio::error::connection_refused;
  return ec;
}

}  // namespace

void AsyncAccept(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol, AcceptHandler handler) {
  const auto executor = acceptor.get_executor();
  // The accepting socket is of the listener's family.
  const SocketFamily family = protocol == asio::ip::tcp::v6() ? SocketFamily::kIPv6 : SocketFamily::kIPv4;
  std::uintptr_t handle = 0;
  if (const int error = OpenSocket(SocketType::kStream, family, handle)) {
    asio::post(executor, [executor, handler = std::move(handler), error] {
      handler(SystemError(error), asio::ip::tcp::socket(executor));
    });
    return;
  }
  auto pending = std::make_shared<PendingAccept>();
  pending->peer = static_cast<SOCKET>(handle);

  // The completion runs on the I/O context's thread; the acceptor outlives
  // the accept (see the header).
  asio::windows::overlapped_ptr operation(
      executor, [&acceptor, protocol, pending, handler = std::move(handler)](asio::error_code ec, std::size_t) {
        asio::ip::tcp::socket peer(acceptor.get_executor());
        ec = Translated(ec);
        if (!ec && !acceptor.is_open()) ec = asio::error::operation_aborted;
        if (!ec) {
          // Gives the socket the listener's properties, so that the
          // addresses and the ordinary socket calls work on it.
          SOCKET listener = acceptor.native_handle();
          if (setsockopt(pending->peer, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listener),
                         sizeof listener) != 0) {
            ec = SystemError(WSAGetLastError());
          }
        }
        if (!ec) {
          // Out of memory here still reaches the handler, which goes on
          // accepting; the connection is closed with `pending`.
          try {
            peer.assign(protocol, pending->peer, ec);
            if (!ec) pending->peer = INVALID_SOCKET;  // the socket owns it now
          } catch (const std::bad_alloc&) {
            ec = asio::error::no_memory;
          }
        }
        handler(ec, std::move(peer));
      });
  DWORD received = 0;
  if (!AcceptEx(acceptor.native_handle(), pending->peer, pending->addresses, 0, kAddressRoom, kAddressRoom, &received,
                operation.get())) {
    const int error = WSAGetLastError();
    if (error != WSA_IO_PENDING) {
      operation.complete(SystemError(error), 0);
      return;
    }
  }
  // The completion port reports the result, also of an accept that
  // completed at once.
  operation.release();
}

}  // namespace platform
}  // namespace NetServer
