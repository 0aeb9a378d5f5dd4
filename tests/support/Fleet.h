// Many framed clients on one thread of the test: connections driven by
// asynchronous operations on one I/O thread, so that hundreds of clients
// cost one thread (also under the emulator).
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Frames.h"
#include "support/Wait.h"

namespace testing_support {

// Each client sends the bytes queued for it and hands every received frame
// to `onFrame(index, body)` on the fleet's thread. The sockets are touched
// on that thread only.
class Fleet {
 public:
  using OnFrame = std::function<void(int index, const std::string& body)>;

  explicit Fleet(OnFrame onFrame = nullptr);
  // Closes every client and joins the thread.
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Opens clients from the given addresses and connects them to
  // 127.0.0.1:`port`; returns how many connected within `limit`. The
  // thread that owns the fleet.
  int Connect(const std::vector<std::string>& ips, unsigned short port,
              Clock::duration limit = std::chrono::seconds(30));

  // Queues `bytes` for client `index` (written in order). Any thread.
  void Send(int index, std::string bytes);

  // Closes every client with a reset (SO_LINGER 0). Any thread; returns
  // once done.
  void ResetAll();

  // Runs `f` on the fleet's thread and waits for it. Any other thread.
  void Run(const std::function<void()>& f);

  // Clients opened so far. The thread that owns the fleet.
  int Size() const { return static_cast<int>(clients_.size()); }
  // Clients whose connection the server has closed (or that failed). Any
  // thread.
  int Closed() const { return closed_.load(); }

 private:
  struct Client {
    Client(asio::io_context& io, std::string address, int i) : socket(io), ip(std::move(address)), index(i) {}
    asio::ip::tcp::socket socket;
    std::string ip;
    int index;
    bool connected = false;
    std::vector<std::string> outgoing;  // first element is being written
    std::array<char, 16384> in{};
    Unframer unframer;
  };

  void Read(const std::shared_ptr<Client>& c);
  void WriteNext(const std::shared_ptr<Client>& c);

  OnFrame onFrame_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::shared_ptr<Client>> clients_;  // I/O thread only once started
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Connects a client of `fleet` from `ip` once a host process listens on
// `port`; returns its index, or -1 when it could not within `limit`.
int ConnectWhenListening(Fleet& fleet, const std::string& ip, unsigned short port,
                         Clock::duration limit = std::chrono::seconds(30));

}  // namespace testing_support
