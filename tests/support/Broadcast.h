// For the tests that send UDP broadcasts, which leave through the
// machine's real interface: whether the program runs inside the private
// network namespace of cmake/netns-run.sh, and a listener for what arrives.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace testing_support {

// True inside the namespace (NETSERVER_NETNS=1): only there may a test
// broadcast. Any thread.
inline bool InPrivateNetworkNamespace() {
  const char* flag = std::getenv("NETSERVER_NETNS");
  return flag != nullptr && std::string(flag) == "1";
}

// Bound to 0.0.0.0 on a port the system chooses; takes the datagrams that
// arrive there.
class UdpListener {
 public:
  UdpListener() : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)) { socket_.non_blocking(true); }

  unsigned short Port() const { return socket_.local_endpoint().port(); }

  // Receives one datagram (empty ones included) within `limit`; false when
  // none came. Any one thread.
  bool Receive(std::string& payload, asio::ip::udp::endpoint& from,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      asio::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec) {
        payload.assign(buffer, n);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

}  // namespace testing_support
