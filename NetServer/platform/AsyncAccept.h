// Accepting connections as sockets that no child process inherits, on an
// asio acceptor. asio's own accept makes each socket with the system's
// default, which child processes inherit.
#pragma once

#include <asio.hpp>
#include <functional>

namespace NetServer {
namespace platform {

// Called with the connected socket, or with an error and a socket that is
// not open.
using AcceptHandler = std::function<void(const asio::error_code& ec, asio::ip::tcp::socket peer)>;

// Starts one asynchronous accept on `acceptor`, which must be open,
// listening and in non-blocking mode, and must outlive the accept. The
// handler runs on a thread that runs the acceptor's I/O context, as for
// async_accept; cancel and close end the accept with operation_aborted.
// The connected socket is not inheritable at any moment: on Windows
// AcceptEx takes the connection into a socket opened beforehand with
// OpenSocket; elsewhere AcceptConnection (accept4) takes a connection that
// waits, at once or once the listener is readable. The handler never runs
// inside this call. The acceptor is not safe for
// concurrent use: call it on the thread that owns the acceptor.
// `protocol` is the listener's (IPv4 or IPv6), which its accepted sockets
// share.
void AsyncAccept(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol, AcceptHandler handler);

// Takes one waiting connection into `peer` (not open) with AcceptConnection
// (on Windows inheritable for a moment, see there). Returns the error, and
// would_block when none waits. On the thread that owns the acceptor.
asio::error_code AcceptWaiting(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol, asio::ip::tcp::socket& peer);

}  // namespace platform
}  // namespace NetServer
