/*
 * Short-lived sockets probe the loopback ports.
 */
#include "support/Ports.h"

#include <asio.hpp>

namespace testing_support {

unsigned short FreePort() {
  asio::io_context io;
  // Port 0 lets the system choose a free port.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

bool Listening(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  asio::error_code ec;
  probe.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

std::string ClientIp(int i, int block) {
  // i = 250 in block 1 gives 127.0.10.1. A block holds 8 * 250 = 2000 addresses before it reaches
  // the next.
  return "127.0." + std::to_string(1 + block * 8 + i / 250) + "." + std::to_string(1 + i % 250);
}

}  // namespace testing_support
