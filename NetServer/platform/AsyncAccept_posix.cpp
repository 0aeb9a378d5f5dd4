// The asynchronous accept of readiness-based I/O contexts: wait until the
// listener is readable, then accept4 with SOCK_CLOEXEC.
#include "NetServer/platform/AsyncAccept.h"

namespace NetServer {
namespace platform {

void AsyncAccept(asio::ip::tcp::acceptor& acceptor, AcceptHandler handler) {
  acceptor.async_wait(asio::socket_base::wait_read,
                      [&acceptor, handler = std::move(handler)](const asio::error_code& ec) mutable {
                        asio::ip::tcp::socket peer(acceptor.get_executor());
                        const asio::error_code accepted = ec ? ec : AcceptWaiting(acceptor, peer);
                        // Readable, and the connection went before it was taken.
                        if (accepted == asio::error::would_block || accepted == asio::error::try_again) {
                          AsyncAccept(acceptor, std::move(handler));
                          return;
                        }
                        handler(accepted, std::move(peer));
                      });
}

}  // namespace platform
}  // namespace NetServer
