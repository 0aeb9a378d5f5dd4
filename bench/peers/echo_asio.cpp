// Raw echo server on bare asio: one io_context run by one thread.
//
// Each session keeps one read outstanding; what it reads is written back
// whole before the next read starts.
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>

#include <asio.hpp>

extern "C" {
#include "peer_common.h"
}

namespace {

// Each pending handler holds a shared_ptr to its session, so once an error stops the read/write
// chain the last reference goes and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  // Kept out of the constructor because shared_from_this() throws until make_shared has finished.
  void Start() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    Read();
  }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
      // End of stream also arrives as an error, so a client's close ends the session here.
      if (!ec) self->Write(n);
    });
  }
  void Write(std::size_t n) {
    // async_write repeats partial sends until all n bytes are out; buf_ must stay untouched until
    // then, which holds because Read() runs only from this handler.
    asio::async_write(socket_, asio::buffer(buf_.data(), n),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        if (!ec) self->Read();
                      });
  }

  asio::ip::tcp::socket socket_;
  std::array<char, PEER_READ_SIZE> buf_;
};

void Accept(asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](const asio::error_code& ec, asio::ip::tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->Start();
    // Re-arms after a failed accept too, so one error does not end listening.
    if (acceptor.is_open()) Accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port, seconds;
  if (peer_parse_args(argc, argv, &port, &seconds) != 0) return peer_usage(argv[0]);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    asio::io_context io(1);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(ep.protocol());
    // Must precede bind() to affect it.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(PEER_BACKLOG);
    Accept(acceptor);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
    asio::steady_timer timer(io, std::chrono::seconds(seconds));
    timer.async_wait([&io](const asio::error_code& ec) {
      if (!ec) io.stop();
    });
    std::printf("echo_asio listening on 127.0.0.1:%d (asio %d)\n", port, ASIO_VERSION);
    // Piped stdout is block-buffered, and run() would otherwise hold the line back until exit.
    std::fflush(stdout);
    // Blocks until a signal or the timer calls stop().
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo_asio: %s\n", e.what());
    return 1;
  }
  return 0;
}
