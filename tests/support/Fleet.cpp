/*
 * One I/O thread runs every socket operation, and the other threads reach it by posting work to
 * the io_context. A connect that succeeds starts a read loop, which feeds each chunk to the
 * client's unframer and hands the finished bodies to the callback. Sends go through a queue per
 * client that holds one write in progress at a time. Clients are never removed from the list, so
 * an index stays valid for the fleet's life.
 */
#include "support/Fleet.h"

#include <future>

namespace testing_support {

// The guard keeps run() from returning while no operation is pending. The thread starts in the
// body, once the members its handlers use exist.
Fleet::Fleet(OnFrame onFrame) : onFrame_(std::move(onFrame)), guard_(io_.get_executor()) {
  thread_ = std::thread([this] { io_.run(); });
}

Fleet::~Fleet() {
  asio::post(io_, [this] {
    for (auto& c : clients_) {
      asio::error_code ignored;
      c->socket.close(ignored);
    }
  });
  guard_.reset();
  io_.stop();
  thread_.join();
}

int Fleet::Connect(const std::vector<std::string>& ips, unsigned short port, Clock::duration limit) {
  std::atomic<int> pending{static_cast<int>(ips.size())};
  std::atomic<int> ok{0};
  asio::post(io_, [&] {
    for (const std::string& ip : ips) {
      auto c = std::make_shared<Client>(io_, ip, static_cast<int>(clients_.size()));
      clients_.push_back(c);
      asio::error_code ec;
      c->socket.open(asio::ip::tcp::v4(), ec);
      if (!ec) c->socket.bind({asio::ip::make_address_v4(ip), 0}, ec);
      if (ec) {
        // No completion will come for this client, so it is counted off here. It stays in the
        // list, which keeps indexes equal to positions.
        --pending;
        continue;
      }
      c->socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                              [this, c, &pending, &ok](const asio::error_code& e) {
                                if (!e) {
                                  asio::error_code ignored;
                                  c->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                                  c->connected = true;
                                  // Counted before pending drops, so that a waiter who sees 0
                                  // pending reads the full number.
                                  ++ok;
                                  Read(c);
                                }
                                --pending;
                              });
    }
  });
  WaitUntil([&] { return pending.load() == 0; }, limit);
  // Late completions must not touch the counters on this stack: wait on
  // the I/O thread for them (the sockets not connected are closed).
  Run([&] {
    for (auto& c : clients_)
      if (!c->connected) {
        asio::error_code ignored;
        c->socket.close(ignored);
      }
  });
  // Closing a socket ends its pending connect with an error, and that handler makes the last
  // decrement.
  WaitUntil([&] { return pending.load() == 0; }, std::chrono::seconds(5));
  return ok.load();
}

void Fleet::Send(int index, std::string bytes) {
  asio::post(io_, [this, index, b = std::move(bytes)]() mutable {
    auto& c = clients_[static_cast<std::size_t>(index)];
    // An empty queue means no write is running. Of three quick sends the first starts writing, and
    // the other two wait for WriteNext to reach them.
    const bool idle = c->outgoing.empty();
    c->outgoing.push_back(std::move(b));
    if (idle) WriteNext(c);
  });
}

void Fleet::ResetAll() {
  Run([&] {
    for (auto& c : clients_) {
      asio::error_code ignored;
      c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
      c->socket.close(ignored);
    }
  });
}

void Fleet::Run(const std::function<void()>& f) {
  std::promise<void> done;
  // The references stay valid because the caller waits below; on the fleet's own thread that wait
  // would block the very handler it waits for.
  asio::post(io_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void Fleet::Read(const std::shared_ptr<Client>& c) {
  c->socket.async_read_some(asio::buffer(c->in), [this, c](const asio::error_code& ec, std::size_t n) {
    if (ec) {
      // Closing the socket on this side ends the read with an error too, so clients closed by
      // ResetAll also count.
      ++closed_;
      return;
    }
    c->unframer.Feed(c->in.data(), n, [&](const std::string& body) {
      if (onFrame_) onFrame_(c->index, body);
    });
    // The next read starts only after the chunk is consumed, since it overwrites the same array.
    Read(c);
  });
}

void Fleet::WriteNext(const std::shared_ptr<Client>& c) {
  asio::async_write(c->socket, asio::buffer(c->outgoing.front()), [this, c](const asio::error_code& ec, std::size_t) {
    if (ec) {
      c->outgoing.clear();
      return;
    }
    c->outgoing.erase(c->outgoing.begin());
    if (!c->outgoing.empty()) WriteNext(c);
  });
}

int ConnectWhenListening(Fleet& fleet, const std::string& ip, unsigned short port, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // The size before the attempt is the new client's index. Failed attempts leave their clients
    // behind: on an empty fleet, success at the third try returns 2.
    const int before = fleet.Size();
    if (fleet.Connect({ip}, port, std::chrono::seconds(5)) == 1) return before;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace testing_support
