// Whether a port of 127.0.0.1 accepts connections, for the host programs
// that check when a server stops listening.
#pragma once

#include <asio.hpp>

namespace testing_support {

// True while something accepts connections on 127.0.0.1:port.
inline bool Listening(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  asio::error_code ec;
  probe.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace testing_support
