// Allocation failures on the host's thread in the constructor and in
// Start, at each of their allocations in turn: neither throws; a failed
// construction leaves an unusable object that says why, and a failed Start
// returns -1 with a reason and leaves the server stopped (its threads
// ended).
//
// Allocation failures on a library thread: with every third allocation of
// the dispatch thread failing (inside the library and in the host's
// callback alike) under traffic from a few clients, the process goes on,
// Write never throws, and once allocations succeed again every client is
// served again, a new one too, and Stop returns.
//
// Allocation failures on the I/O thread while clients flood it: every
// client whose read failed is closed and reported (none stays registered
// without a read), every message received is delivered or counted as
// lost, and afterwards each address connects again and is served.
//
// Queue memory running out (every allocation of a queue block failing, as
// when a 32-bit process has no large range of address space left): the
// writes that need it are refused, the largest holder that takes nothing is
// closed and reported, and a client that reads goes on being served. The
// program
// replaces the global allocation functions, so it links the library's
// objects itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServer.h"
#include "NetServer/conn/FrameQueue.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace {

std::atomic<int> g_failEvery{0};  // 0: nothing fails
std::atomic<unsigned> g_allocations{0};
std::atomic<long> g_failed{0};
thread_local std::size_t t_failFrom = 0;  // > 0: every allocation of this thread of at least so many bytes fails
thread_local bool t_failing = false;      // set on the thread that is to fail
thread_local long t_failAfter = -1;       // >= 0: the allocation of this thread that fails once, counted down

bool ShouldFail() {
  if (t_failAfter >= 0 && t_failAfter-- == 0) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const int every = g_failEvery.load(std::memory_order_relaxed);
  if (every == 0 || !t_failing) return false;
  if (g_allocations.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(every) != 0) return false;
  g_failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool TooLarge(std::size_t n) { return t_failFrom != 0 && n >= t_failFrom; }

void* Allocate(std::size_t n) {
  if (ShouldFail() || TooLarge(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t n) noexcept {
  return ShouldFail() || TooLarge(n) ? nullptr : std::malloc(n != 0 ? n : 1);
}

}  // namespace

#if !defined(ALLOC_FAILURE_TEST_NO_REPLACEMENT)
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

#if defined(ALLOC_FAILURE_TEST_NO_REPLACEMENT)
#define SKIP_WITHOUT_REPLACEMENT() GTEST_SKIP() << "the sanitizer's runtime defines the allocation functions itself"
#else
#define SKIP_WITHOUT_REPLACEMENT() static_cast<void>(0)
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::TestClient;

std::atomic<CNetServer*> g_server{nullptr};
std::atomic<long> g_echoes{0};
std::atomic<long> g_writeThrew{0};

void NETSERVER_STDCALL OnConn(const std::string&) {}
void NETSERVER_STDCALL OnDisConn(const std::string&) {}
// Marks the dispatch thread as the one that fails.
void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  t_failing = true;
  try {
    if (g_server.load()->Write(ip, data, len) == 0) ++g_echoes;
  } catch (...) {
    ++g_writeThrew;
  }
}

// A client that sends frames and reads the echoes that come, without
// waiting for each; while the server takes no more it reads what came.
class EchoClient {
 public:
  EchoClient(const std::string& source, unsigned short port) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address_v4(source), 0});
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    socket_.non_blocking(true);
  }

  void Send(const std::string& body) {
    const std::string frame = testing_support::Frame(body);
    std::size_t sent = 0;
    auto progress = Clock::now();
    while (sent < frame.size()) {
      asio::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(frame.data() + sent, frame.size() - sent), ec);
      sent += n;
      if (n != 0) progress = Clock::now();
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // The server holds back a client whose echoes wait: take them.
        // A server that never reads again fails the test, not hangs it.
        if (Clock::now() - progress > 20s) throw std::runtime_error("the server stopped reading");
        Await("", 1ms);
      } else if (ec) {
        throw std::system_error(ec);
      }
    }
  }

  // Reads echoes for at most `limit`; true once one equal to `body` came
  // (an empty `body`: any one).
  bool Await(const std::string& body, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (Clock::now() < deadline) {
      asio::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) throw std::system_error(ec);
      pending_.append(buffer, n);
      while (pending_.size() >= 4) {
        const std::size_t len = static_cast<unsigned char>(pending_[0]) | static_cast<unsigned char>(pending_[1]) << 8;
        if (pending_.size() < 4 + len) break;
        const bool match = body.empty() || pending_.compare(4, len, body) == 0;
        pending_.erase(0, 4 + len);
        if (match) return true;
      }
    }
    return false;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string pending_;
};

using testing_support::WaitUntil;

TEST(AllocationFailure, LibraryThreadsGoOnAndTheServerServesAfterwards) {
  SKIP_WITHOUT_REPLACEMENT();
  CNetServer server("127.0.0.1", 0);
  g_server = &server;
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  ASSERT_EQ(server.Start(), 0) << server.LastError();
  const unsigned short port = server.LocalPort();

  constexpr int kClients = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> servedAfter{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&stop, &servedAfter, port, c] {
      try {
        EchoClient client("127.0.0." + std::to_string(40 + c), port);
        for (int i = 0; !stop.load(); ++i) {
          client.Send("message " + std::to_string(i) + " of client " + std::to_string(c));
          client.Await("", 50ms);  // a failed allocation may lose a message or its echo
        }
        client.Send("final");
        if (client.Await("final", 10s)) ++servedAfter;
      } catch (const std::exception&) {
        // A client the server closed.
      }
    });
  }
  ASSERT_TRUE(WaitUntil([] { return g_echoes.load() > 100; }, 10s)) << "no traffic";
  g_failEvery = 3;
  std::this_thread::sleep_for(2s);  // the failing period
  g_failEvery = 0;
  stop = true;
  for (auto& t : clients) t.join();
  std::printf("[figures] allocation failure: %ld allocations failed on the dispatch thread, %ld echoes\n",
              g_failed.load(), g_echoes.load());
  EXPECT_GT(g_failed.load(), 20) << "the dispatch thread hardly allocated";
  EXPECT_EQ(g_writeThrew.load(), 0) << "Write threw";
  EXPECT_EQ(servedAfter.load(), kClients) << "clients were no longer served after the failures";

  TestClient fresh("127.0.0.60", port);
  fresh.Send("after the failures");
  std::string echo;
  EXPECT_TRUE(fresh.Read(echo, 10s)) << "a new client was not served";
  EXPECT_EQ(echo, "after the failures");
  server.Stop();
  g_server = nullptr;
}

std::atomic<long> g_ioConns{0};
std::atomic<long> g_ioDisConns{0};
std::atomic<long> g_ioDelivered{0};

// The connect callback runs on the I/O thread: marks it as the one that
// fails. The receive callback only counts and echoes, on a thread that
// never fails.
void NETSERVER_STDCALL OnIoConn(const std::string&) {
  t_failing = true;
  ++g_ioConns;
}
void NETSERVER_STDCALL OnIoDisConn(const std::string&) { ++g_ioDisConns; }
void NETSERVER_STDCALL OnIoRecv(const std::string& ip, const char* data, int len) {
  ++g_ioDelivered;
  g_server.load()->Write(ip, data, len);
}

std::atomic<long> g_disconns{0};
void NETSERVER_STDCALL CountDisConn(const std::string&) { ++g_disconns; }

NetServer_Stats StatsOf(const CNetServer& server) {
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  server.GetStats(&stats);
  return stats;
}

TEST(AllocationFailure, FailuresOnTheIoThreadEndClientsInOrderAndLeaveNoneOrphaned) {
  SKIP_WITHOUT_REPLACEMENT();
  CNetServer server("127.0.0.1", 0);
  g_server = &server;
  server.SetConnFunc(OnIoConn);
  server.SetDisConnFunc(OnIoDisConn);
  server.SetRecvFunc(OnIoRecv);
  ASSERT_EQ(server.Start(), 0) << server.LastError();
  const unsigned short port = server.LocalPort();

  // Clients that send frames of a few KiB as fast as the server takes
  // them, reading the echoes now and then, until told to stop; each
  // connects again when the server closed it.
  constexpr int kClients = 8;
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&stop, &sent, port, c] {
      const std::string source = "127.0.0." + std::to_string(80 + c);
      const auto deadline = Clock::now() + 60s;
      while (!stop.load() && Clock::now() < deadline) {
        try {
          EchoClient client(source, port);
          for (int i = 0; !stop.load() && Clock::now() < deadline; ++i) {
            client.Send(std::string(3000 + (i % 7) * 100, static_cast<char>('a' + c)));
            ++sent;
            if (i % 8 == 0) client.Await("", 1ms);
          }
        } catch (const std::exception&) {
          std::this_thread::sleep_for(20ms);  // closed by the server (or refused as a duplicate): again
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([] { return g_ioDelivered.load() > 200; }, 20s)) << "no traffic";
  const long failedBefore = g_failed.load();
  g_failEvery = 5;
  // The failing period: long enough for many reads to fail.
  WaitUntil([&] { return g_failed.load() - failedBefore > 2000; }, 3s);
  g_failEvery = 0;
  const long failed = g_failed.load() - failedBefore;
  stop = true;
  for (auto& t : clients) t.join();

  // Every client has gone: each session the server still has must notice
  // it and be reported. A session left without a read never would.
  const bool allEnded = WaitUntil([&] { return StatsOf(server).clients == 0; }, 30s);
  const NetServer_Stats stats = StatsOf(server);
  std::printf(
      "[figures] I/O thread: %ld allocations failed; %ld clients connected, %ld reported gone; %llu messages in, "
      "%ld delivered, %llu lost for want of memory, %llu closed with an error\n",
      failed, g_ioConns.load(), g_ioDisConns.load(), static_cast<unsigned long long>(stats.messages_in),
      g_ioDelivered.load(), static_cast<unsigned long long>(stats.messages_lost_memory),
      static_cast<unsigned long long>(stats.closed_error));
  EXPECT_GT(failed, 100) << "the I/O thread hardly allocated";
  EXPECT_TRUE(allEnded) << stats.clients << " sessions stayed registered after their clients had gone";
  EXPECT_EQ(g_ioConns.load(), g_ioDisConns.load()) << "a connected client was never reported gone";
  EXPECT_GT(stats.closed_error, 0u) << "no client was closed for a failed read";
  // Every message counted as received was delivered or counted as lost.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return StatsOf(server).messages_in ==
               static_cast<std::uint64_t>(g_ioDelivered.load()) + StatsOf(server).messages_lost_memory;
      },
      10s))
      << "messages in " << StatsOf(server).messages_in << ", delivered " << g_ioDelivered.load() << ", lost "
      << StatsOf(server).messages_lost_memory;

  // Each address is served again: none is refused as a duplicate of a
  // session that was left registered.
  for (int c = 0; c < kClients; ++c) {
    const std::string source = "127.0.0." + std::to_string(80 + c);
    TestClient again(source, port);
    again.Send("again " + source);
    std::string echo;
    EXPECT_TRUE(again.Read(echo, 10s)) << source << " was not served after the failures";
    EXPECT_EQ(echo, "again " + source);
  }
  server.Stop();
  g_server = nullptr;
}

TEST(AllocationFailure, QueueMemoryRunningOutClosesTheLargestStalledHolder) {
  SKIP_WITHOUT_REPLACEMENT();
  CNetServer server("127.0.0.1", 0);
  g_server = &server;
  g_disconns = 0;
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(CountDisConn);
  server.SetRecvFunc(OnRecv);
  ASSERT_EQ(server.Start(), 0) << server.LastError();
  const unsigned short port = server.LocalPort();

  // A client that never reads, with a small receive buffer, and one that
  // reads its echoes.
  asio::io_context io;
  asio::ip::tcp::socket stalled(io);
  stalled.open(asio::ip::tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.bind({asio::ip::make_address_v4("127.0.0.80"), 0});
  stalled.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  EchoClient reader("127.0.0.81", port);
  ASSERT_TRUE(WaitUntil([&] { return StatsOf(server).clients == 2; }, 10s));

  // Past what the system buffers take, until it holds a few blocks more
  // than a client that reads.
  const std::string body(8192, 'x');
  const std::string ip = "127.0.0.80";
  // The system's send buffer may still take much of what is queued once
  // the I/O thread comes to write it: filled again until the queue stays.
  long filled = 0;
  const auto fillUntil = Clock::now() + 30s;
  for (bool stays = false; !stays && filled < 20000 && Clock::now() < fillUntil;) {
    while (StatsOf(server).bytes_queued < (2u << 20) && filled < 20000 && Clock::now() < fillUntil) {
      ASSERT_EQ(server.Write(ip, body.data(), static_cast<int>(body.size())), 0) << "refused far below the bounds";
      ++filled;
    }
    std::this_thread::sleep_for(200ms);
    stays = StatsOf(server).bytes_queued >= (2u << 20);
  }
  ASSERT_GE(StatsOf(server).bytes_queued, 2u << 20) << "the client's queue did not grow";

  // Now the writer gets no new block: every eighth message needs one. The
  // client is closed once it has taken nothing for the hold time.
  t_failFrom = NetServer::FrameQueue::kBlockBytes;
  long refused = 0, threw = 0, pings = 0, echoesLost = 0;
  const auto until = Clock::now() + 30s;
  while (g_disconns.load() == 0 && Clock::now() < until) {
    for (int i = 0; i < 8; ++i) {
      try {
        if (server.Write(ip, body.data(), static_cast<int>(body.size())) != 0) ++refused;
      } catch (...) {
        ++threw;
      }
    }
    const std::string ping = "ping " + std::to_string(pings++);
    reader.Send(ping);
    if (!reader.Await(ping, 10s)) ++echoesLost;
  }
  const bool closed = g_disconns.load() == 1;
  t_failFrom = 0;
  const NetServer_Stats stats = StatsOf(server);
  std::printf("[figures] queue memory short: %ld writes before, %ld refused meanwhile, %ld echoes, %s\n", filled,
              refused, pings, closed ? "the stalled holder closed" : "nobody closed");
  EXPECT_TRUE(closed) << "the largest stalled holder is closed when queue memory runs out";
  EXPECT_EQ(stats.closed_slow, 1u);
  EXPECT_GT(refused, 0) << "the writes that needed a block were refused";
  EXPECT_EQ(threw, 0) << "Write threw";
  EXPECT_EQ(echoesLost, 0) << "the client that reads goes on being served";
  reader.Send("after");
  EXPECT_TRUE(reader.Await("after", 10s));
  EXPECT_EQ(server.Write(ip, "x", 1), -1) << "the closed client is gone";
  server.Stop();
  g_server = nullptr;
}

TEST(AllocationFailure, ConstructionFailingAtEachAllocationLeavesAnUnusableObjectThatSaysWhy) {
  SKIP_WITHOUT_REPLACEMENT();
  int failed = 0;
  for (long k = 0; k < 1000; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of the constructor fails");
    t_failAfter = k;
    std::optional<CNetServer> server;  // the object's own storage is the host's
    EXPECT_NO_THROW(server.emplace("127.0.0.1", 0));
    const bool hit = t_failAfter < 0;
    t_failAfter = -1;
    ASSERT_TRUE(server.has_value());
    server->SetConnFunc(OnConn);
    server->SetDisConnFunc(OnDisConn);
    server->SetRecvFunc(OnRecv);
    if (!hit) {
      EXPECT_NE(server->LocalPort(), 0);
      std::printf(
          "[figures] construction: %ld allocations; a failure at %d of them leaves the object unusable, at the others "
          "it works\n",
          k, failed);
      EXPECT_GT(failed, 3);
      return;
    }
    if (server->LocalPort() != 0) continue;  // a failure it could do without
    ++failed;
    EXPECT_STRNE(server->LastError(), "");
    EXPECT_EQ(server->Start(), -1);
    EXPECT_EQ(server->Write("127.0.0.1", "x", 1), -1);
  }
  FAIL() << "the constructor made more than 1000 allocations";
}

TEST(AllocationFailure, StartFailingAtEachAllocationReturnsMinusOneAndLeavesTheServerStopped) {
  SKIP_WITHOUT_REPLACEMENT();
  int failedStarts = 0;
  for (long k = 0; k < 1000; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of Start fails");
    CNetServer server("127.0.0.1", 0);
    g_server = &server;
    server.SetConnFunc(OnConn);
    server.SetDisConnFunc(OnDisConn);
    server.SetRecvFunc(OnRecv);
    const unsigned short port = server.LocalPort();
    int result = 0;
    t_failAfter = k;
    EXPECT_NO_THROW(result = server.Start());
    const bool failed = t_failAfter < 0;  // the k-th allocation came
    t_failAfter = -1;
    if (!failed) {
      // Start got through without its k-th allocation: the server serves.
      ASSERT_EQ(result, 0) << server.LastError();
      TestClient client("127.0.0.70", port);
      client.Send("started");
      std::string echo;
      EXPECT_TRUE(client.Read(echo));
      EXPECT_EQ(echo, "started");
      server.Stop();
      g_server = nullptr;
      std::printf(
          "[figures] Start: %ld allocations; a failure at %d of them makes it return -1, at the others it starts\n", k,
          failedStarts);
      EXPECT_GT(failedStarts, 3);
      return;
    }
    if (result == 0) {
      server.Stop();  // a failure Start could do without (a log line)
      continue;
    }
    ++failedStarts;
    // The reason is the memory, not a stop; a later Start is refused for
    // the stop.
    const std::string reason = server.LastError();
    EXPECT_TRUE(reason.find("out of memory") != std::string::npos ||
                reason.find("cannot start the server's threads") != std::string::npos)
        << reason;
    EXPECT_EQ(server.Start(), -1) << "a failed Start leaves the server stopped";
    EXPECT_STREQ(server.LastError(), "the server was stopped; a stopped server cannot be started again");
    server.Stop();
    g_server = nullptr;
  }
  FAIL() << "Start made more than 1000 allocations";
}

}  // namespace
