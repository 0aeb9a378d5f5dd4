// Clients that connect, each from its own loopback address and with a
// small receive buffer, and then never read: what fills a server's
// outbound queues. All on one I/O context of the test's.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class NeverReading {
 public:
  NeverReading() = default;
  NeverReading(const std::vector<std::string>& ips, unsigned short port) { Connect(ips, port); }

  // Connects one client from each of `ips` to 127.0.0.1:`port`; a client
  // that cannot connect is left out of Connected().
  void Connect(const std::vector<std::string>& ips, unsigned short port) {
    for (const std::string& ip : ips) {
      sockets_.push_back(std::make_unique<asio::ip::tcp::socket>(io_));
      asio::ip::tcp::socket& s = *sockets_.back();
      asio::error_code ec;
      s.open(asio::ip::tcp::v4(), ec);
      if (!ec) s.set_option(asio::socket_base::receive_buffer_size(4096), ec);
      if (!ec) s.bind({asio::ip::make_address_v4(ip), 0}, ec);
      if (!ec) s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (!ec) ++connected_;
    }
  }
  int Connected() const { return connected_; }
  void CloseAll() {
    for (auto& s : sockets_) {
      asio::error_code ignored;
      s->close(ignored);
    }
  }

 private:
  asio::io_context io_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
  int connected_ = 0;
};

}  // namespace testing_support
