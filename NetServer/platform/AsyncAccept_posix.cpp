// The asynchronous accept of readiness-based I/O contexts: accept4 with
// SOCK_CLOEXEC (AcceptConnection) at once, as asio's own accept tries
// first, and when nothing waits, again once the listener is readable.
#include "NetServer/platform/AsyncAccept.h"

#include <memory>
#include <new>

namespace NetServer {
namespace platform {

namespace {

bool NothingWaits(const asio::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// The handler is shared by the waits, so that one that cannot be armed
// again (out of memory) still reports to it.
void AcceptWhenReadable(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol,
                        const std::shared_ptr<AcceptHandler>& handler) {
  acceptor.async_wait(asio::socket_base::wait_read, [&acceptor, protocol, handler](const asio::error_code& ec) {
    asio::ip::tcp::socket peer(acceptor.get_executor());
    asio::error_code accepted = ec ? ec : AcceptWaiting(acceptor, protocol, peer);
    if (NothingWaits(accepted)) {  // readable, and the connection went before it was taken
      try {
        AcceptWhenReadable(acceptor, protocol, handler);
        return;
      } catch (const std::bad_alloc&) {
        accepted = asio::error::no_memory;
      }
    }
    (*handler)(accepted, std::move(peer));
  });
}

}  // namespace

void AsyncAccept(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol, AcceptHandler handler) {
  asio::ip::tcp::socket peer(acceptor.get_executor());
  const asio::error_code accepted = AcceptWaiting(acceptor, protocol, peer);
  if (NothingWaits(accepted)) {
    AcceptWhenReadable(acceptor, protocol, std::make_shared<AcceptHandler>(std::move(handler)));
    return;
  }
  // The handler runs from the I/O context all the same, never inside this
  // call.
  asio::post(acceptor.get_executor(), [handler = std::move(handler), accepted, peer = std::move(peer)]() mutable {
    handler(accepted, std::move(peer));
  });
}

}  // namespace platform
}  // namespace NetServer
