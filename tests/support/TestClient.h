// A blocking framed client for tests, bound to its own loopback source
// address so that the server sees it as a distinct client IP.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "NetServer/conn/Net_Msg.h"
#include "support/Frames.h"

namespace testing_support {

class TestClient {
 public:
  // Connects from `source` (for example "127.0.0.7", or "::1") to the
  // loopback address of its family, 127.0.0.1:`port` or [::1]:`port`.
  // Throws std::system_error when the connection cannot be made.
  TestClient(const std::string& source, unsigned short port) : TestClient(source) { Connect(port); }

  // Opens and binds only; Connect follows.
  explicit TestClient(const std::string& source) : socket_(io_), source_(asio::ip::make_address(source)) {
    socket_.open(source_.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
    socket_.bind({source_, 0});
  }

  // A small receive window makes the server's sends fill up quickly. Call
  // before Connect.
  void SetReceiveBuffer(int bytes) { socket_.set_option(asio::socket_base::receive_buffer_size(bytes)); }

  void Connect(unsigned short port) {
    const asio::ip::address server = source_.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                     : asio::ip::address(asio::ip::make_address_v4("127.0.0.1"));
    socket_.connect({server, port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  void SendRaw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void Send(const std::string& body) { SendRaw(Frame(body)); }

  // Reads one frame; returns false on timeout, close or error.
  bool Read(std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string header;
    if (!ReadExactly(4, header, limit)) return false;
    const std::uint32_t len = FrameLength(header.data());
    if (len > kMaxBodySize) return false;
    return ReadExactly(len, body, limit);
  }

  // True when the server closed the connection within `limit`.
  bool SeesClose(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!WaitReadable(limit)) return false;
    char byte;
    asio::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
  }

  // Closes with an immediate reset instead of an orderly shutdown.
  void Reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

  void Close() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  bool WaitReadable(std::chrono::milliseconds limit) {
    socket_.non_blocking(false);
    asio::error_code ec;
    auto ready = std::async(std::launch::async, [&] { socket_.wait(asio::socket_base::wait_read, ec); });
    if (ready.wait_for(limit) != std::future_status::ready) {
      Close();  // unblocks the wait
      ready.wait();
      return false;
    }
    return true;
  }

  bool ReadExactly(std::size_t n, std::string& out, std::chrono::milliseconds limit) {
    out.assign(n, '\0');
    asio::error_code ec;
    auto done = std::async(std::launch::async, [&] { asio::read(socket_, asio::buffer(&out[0], n), ec); });
    if (done.wait_for(limit) != std::future_status::ready) {
      Close();
      done.wait();
      return false;
    }
    return !ec;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  asio::ip::address source_;
};

}  // namespace testing_support
