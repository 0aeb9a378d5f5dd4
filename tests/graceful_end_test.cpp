// Ends in order, through the C interface as a host uses it, with real
// sockets: Disconnect sends what was queued before it and then ends the
// connection (a client that takes nothing is reset once the bound is up),
// and a drain delivers what was received, sends what is queued, reports and
// ends every client and then stops, or stops at its timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServerC.h"
#include "support/Frames.h"
#include "support/Ports.h"
#include "support/ProcessInfo.h"
#include "support/Sockets.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientIp;
using testing_support::Clock;
using testing_support::Frame;
using testing_support::WaitUntil;

// What is tested here is on the wire: no log file.
class NoLog : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(NetServer_SetLogLines("off"), 0); }
};
const ::testing::Environment* const kNoLog = ::testing::AddGlobalTestEnvironment(new NoLog);

// The bound within which a client that is closed in order must have taken
// what was queued for it (CNet_Session::kFinishLimit).
constexpr auto kFinishLimit = 5s;

// The host: what its callbacks saw, in order, through the user pointer. A
// closed gate holds every recv until it opens.
struct Host {
  NetServer_Server* server = nullptr;
  bool echo = false;         // recv writes "echo " + the body back
  bool drainInRecv = false;  // recv tries NetServer_Drain and records the result

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> journal;  // "conn ip", "recv ip body", "disconn ip"
  std::vector<int> drainResults;
  bool gateOpen = true;

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back(std::move(e));
    changed.notify_all();
  }
  bool WaitFor(const std::string& e, Clock::duration limit = 20s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const auto& x : journal)
        if (x == e) return true;
      return false;
    });
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = open;
    changed.notify_all();
  }
  void PassGate() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return gateOpen; });
  }
};

void NETSERVER_CALL OnConn(void* user, const char* ip) { static_cast<Host*>(user)->Add(std::string("conn ") + ip); }
void NETSERVER_CALL OnDisConn(void* user, const char* ip) {
  static_cast<Host*>(user)->Add(std::string("disconn ") + ip);
}
void NETSERVER_CALL OnRecv(void* user, const char* ip, const char* data, int len) {
  Host& host = *static_cast<Host*>(user);
  host.PassGate();
  const std::string body(data, static_cast<std::size_t>(len));
  if (host.echo) {
    const std::string reply = "echo " + body;
    EXPECT_EQ(NetServer_Write(host.server, ip, reply.data(), static_cast<int>(reply.size())), 0) << ip;
  }
  if (host.drainInRecv) {
    const int result = NetServer_Drain(host.server, 1000);
    std::lock_guard<std::mutex> lock(host.mutex);
    host.drainResults.push_back(result);
  }
  host.Add("recv " + std::string(ip) + " " + body);
}

NetServer_Server* StartServer(Host& host) {
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  host.server = server;
  EXPECT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &host), 0);
  EXPECT_EQ(NetServer_Start(server), 0) << NetServer_LastError(server);
  return server;
}

NetServer_Stats Stats(NetServer_Server* server) {
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  EXPECT_EQ(NetServer_GetStats(server, &stats), 0);
  return stats;
}

int Write(NetServer_Server* server, const std::string& ip, const std::string& body) {
  return NetServer_WriteEx(server, ip.c_str(), body.data(), static_cast<int>(body.size()));
}

// The i-th of a run of messages: "<prefix><i> ", padded with dots to `size`.
std::string Numbered(const std::string& prefix, int i, std::size_t size = 0) {
  std::string body = prefix + std::to_string(i) + " ";
  if (body.size() < size) body.resize(size, '.');
  return body;
}

// Sends frames "more <i>" on a non-blocking socket until told to stop, the
// connection fails, or a bound in count and time is reached. Its own
// thread; the test's thread reads the same socket meanwhile.
class Sender {
 public:
  explicit Sender(asio::ip::tcp::socket& socket) : thread_([this, &socket] { Run(socket); }) {}
  ~Sender() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Sent() const { return sent_.load(); }

 private:
  void Run(asio::ip::tcp::socket& socket) {
    const auto until = Clock::now() + 30s;
    for (int i = 0; i < 200000 && !stop_ && Clock::now() < until; ++i) {
      const std::string frame = Frame(Numbered("more ", i));
      for (std::size_t at = 0; at < frame.size() && !stop_;) {
        asio::error_code ec;
        at += socket.write_some(asio::buffer(frame.data() + at, frame.size() - at), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          std::this_thread::sleep_for(1ms);
        } else if (ec) {
          return;  // the server has gone
        }
      }
      sent_ = i + 1;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// ---- Disconnect ------------------------------------------------------------

struct DisconnectCase {
  const char* name;
  int client;         // its address: ClientIp(client, 1)
  bool reads;         // the client reads what comes; else it never reads
  bool keepsSending;  // it goes on sending all the while
};

class DisconnectEnds : public ::testing::TestWithParam<DisconnectCase> {};

// The host queues 1000 messages of 8 KiB, far more than the sockets between
// it and a client that has not read yet hold (a Linux socket's send buffer
// grows to 4 MiB), and disconnects the client at once.
// A client that reads gets every one of them, in order, then an orderly
// end; also while it goes on sending (what it sends from then on is
// dropped, and cannot make the close reset the connection in front of the
// last messages). What it sent before is delivered before its end. Writes
// after the call are refused. A client that reads nothing is reported at
// once and reset once the bound is up, not before.
TEST_P(DisconnectEnds, AfterTheMessagesQueuedBeforeIt) {
  constexpr int kQueued = 1000;
  const DisconnectCase& c = GetParam();
  Host host;
  NetServer_Server* server = StartServer(host);
  const std::string ip = ClientIp(c.client, 1);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  testing_support::ConnectFrom(socket, ip, NetServer_LocalPort(server), 64 * 1024);
  ASSERT_TRUE(host.WaitFor("conn " + ip));
  socket.non_blocking(true);
  std::unique_ptr<Sender> sender;
  if (c.keepsSending) {
    sender = std::make_unique<Sender>(socket);
    ASSERT_TRUE(host.WaitFor("recv " + ip + " " + Numbered("more ", 0)));
  }

  std::vector<std::string> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(Numbered("queued ", i, 8192));
    ASSERT_EQ(Write(server, ip, queued.back()), NETSERVER_WRITE_QUEUED) << i;
  }
  NetServer_ClientQueue queue{};
  queue.size = sizeof queue;
  ASSERT_EQ(NetServer_GetClientQueue(server, ip.c_str(), &queue), 0);
  EXPECT_GT(queue.messages, 0u) << "everything was sent before Disconnect: nothing is tested";
  ASSERT_EQ(NetServer_Disconnect(server, ip.c_str()), 0);
  const auto disconnectedAt = Clock::now();
  EXPECT_EQ(Write(server, ip, "after"), NETSERVER_WRITE_UNKNOWN_CLIENT);
  EXPECT_EQ(NetServer_Disconnect(server, ip.c_str()), -1);  // already closing

  testing_support::Unframer unframer;
  std::vector<std::string> frames;
  asio::error_code end;
  if (c.reads) {
    ASSERT_TRUE(testing_support::ReadFramesUntilClosed(socket, unframer, frames, kFinishLimit + 20s, &end));
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_EQ(frames.size(), queued.size());
    EXPECT_TRUE(frames == queued) << "the messages arrived changed or out of order";
  } else {
    // Reported while its messages still wait; released when it is reset.
    ASSERT_TRUE(host.WaitFor("disconn " + ip));
    ASSERT_TRUE(WaitUntil([&] { return Stats(server).bytes_queued == 0; }, kFinishLimit + 20s));
    const auto closedAfter = Clock::now() - disconnectedAt;
    EXPECT_GE(closedAfter, kFinishLimit) << "reset before the bound";
    EXPECT_LT(closedAfter, kFinishLimit + 5s);
    ASSERT_TRUE(testing_support::ReadFramesUntilClosed(socket, unframer, frames, 20s, &end));
    // Wine's recv tells a reset as an end of file.
    if (!testing_support::UnderEmulator()) {
      EXPECT_NE(end, asio::error::eof) << "an orderly end, where the bound resets";
    }
    EXPECT_LT(frames.size(), queued.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), queued.begin()));
  }
  if (sender) sender->Stop();

  ASSERT_TRUE(host.WaitFor("disconn " + ip));
  // The messages read before the call came first, in the order sent, then
  // the end; none after it.
  const std::vector<std::string> journal = host.Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), "conn " + ip);
  EXPECT_EQ(journal.back(), "disconn " + ip);
  for (std::size_t i = 1; i + 1 < journal.size(); ++i) {
    EXPECT_EQ(journal[i], "recv " + ip + " " + Numbered("more ", static_cast<int>(i - 1))) << i;
  }
  EXPECT_EQ(Stats(server).closed_host, 1u);
  NetServer_Destroy(server);
}

INSTANTIATE_TEST_SUITE_P(Clients, DisconnectEnds,
                         ::testing::Values(DisconnectCase{"reads", 1, true, false},
                                           DisconnectCase{"reads_and_sends", 2, true, true},
                                           DisconnectCase{"reads_nothing", 3, false, false}),
                         [](const ::testing::TestParamInfo<DisconnectCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Drain -----------------------------------------------------------------

// A client of the drain tests, reading on a thread of its own, once
// `first` has returned, until the server ends the connection.
struct Peer {
  std::string ip;
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::vector<std::string> frames;
  asio::error_code end;
  bool closed = false;
  std::thread reader;

  void Read(std::function<void()> first) {
    reader = std::thread([this, first] {
      first();
      testing_support::Unframer unframer;
      closed = testing_support::ReadFramesUntilClosed(socket, unframer, frames, 60s, &end);
    });
  }
  void Join() {
    if (reader.joinable()) reader.join();
  }
  ~Peer() { Join(); }
};

// Four clients whose requests the server has read while the host holds
// them back, with more queued for each than the sockets hold, and none
// read by the client before its end has been reported: the drain refuses
// new connections, delivers every request the server read, reports each
// client once after its last message, sends every queued message and every
// reply written during the drain, ends each connection in order, then
// stops.
TEST(Drain, DeliversSendsAndEndsEveryClientThenStops) {
  constexpr int kClients = 4;
  constexpr int kRequests = 300;
  constexpr int kPushes = 550;  // of 8 KiB: 4.4 MiB, more than a socket's send buffer of up to 4 MiB
  Host host;
  host.echo = true;
  host.SetGate(false);
  NetServer_Server* server = StartServer(host);
  const unsigned short port = NetServer_LocalPort(server);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int c = 0; c < kClients; ++c) {
    peers.push_back(std::make_unique<Peer>());
    Peer& peer = *peers.back();
    peer.ip = ClientIp(c, 2);
    testing_support::ConnectFrom(peer.socket, peer.ip, port);
    ASSERT_TRUE(host.WaitFor("conn " + peer.ip));
    std::string requests;
    for (int i = 0; i < kRequests; ++i) requests += Frame(Numbered("req ", i));
    asio::write(peer.socket, asio::buffer(requests));
  }
  // Read by the server, held back from the host.
  ASSERT_TRUE(WaitUntil([&] { return Stats(server).messages_in >= kClients * 50u; }, 20s));
  const NetServer_Stats before = Stats(server);
  for (auto& peer : peers) {
    for (int i = 0; i < kPushes; ++i) ASSERT_EQ(Write(server, peer->ip, Numbered("push ", i, 8192)), 0);
    peer->Read([&host, ip = peer->ip] { EXPECT_TRUE(host.WaitFor("disconn " + ip, 30s)); });
  }

  host.SetGate(true);
  const auto drainedFrom = Clock::now();
  EXPECT_EQ(NetServer_Drain(server, 30000), 0);
  EXPECT_LT(Clock::now() - drainedFrom, 30s);
  // Stopped, with the listener gone: a balancer's check fails.
  EXPECT_FALSE(testing_support::Listening(port));
  EXPECT_EQ(NetServer_LocalPort(server), 0);
  EXPECT_EQ(Write(server, peers[0]->ip, "late"), NETSERVER_WRITE_STOPPED);
  EXPECT_EQ(NetServer_Drain(server, 1000), -1);  // final

  const NetServer_Stats after = Stats(server);
  const std::vector<std::string> journal = host.Journal();
  std::size_t delivered = 0;
  for (auto& peer : peers) {
    SCOPED_TRACE(peer->ip);
    peer->Join();
    EXPECT_TRUE(peer->closed);
    EXPECT_EQ(peer->end, asio::error::eof) << peer->end.message();
    // Its requests delivered, a first part of them in order, each before
    // its one end.
    std::vector<std::string> expected;
    for (int i = 0; i < kPushes; ++i) expected.push_back(Numbered("push ", i, 8192));
    int requests = 0;
    int ends = 0;
    for (const std::string& e : journal) {
      if (e == "recv " + peer->ip + " " + Numbered("req ", requests)) {
        EXPECT_EQ(ends, 0) << "a message after the end";
        expected.push_back("echo " + Numbered("req ", requests));
        ++requests;
      } else if (e == "disconn " + peer->ip) {
        ++ends;
      } else {
        EXPECT_EQ(e.find(" " + peer->ip + " "), std::string::npos) << e;
      }
    }
    EXPECT_EQ(ends, 1);
    EXPECT_GT(requests, 0);
    delivered += static_cast<std::size_t>(requests);
    // Every message queued, and every reply of the drain, arrived.
    EXPECT_EQ(peer->frames.size(), expected.size());
    EXPECT_TRUE(peer->frames == expected) << "the messages arrived changed or out of order";
  }
  EXPECT_GE(before.messages_in, kClients * 50u);
  EXPECT_EQ(after.messages_in, delivered) << "received but not delivered";
  EXPECT_EQ(after.closed, after.accepted);
  NetServer_Destroy(server);
}

// A client that reads nothing keeps its messages waiting: the drain gives
// up at its timeout, returns -1 within little more than it, and the server
// is stopped all the same (the listener refuses, the client's connection is
// closed).
TEST(Drain, TimesOutOnAClientThatReadsNothingAndStopsAllTheSame) {
  constexpr auto kTimeout = 300ms;
  Host host;
  NetServer_Server* server = StartServer(host);
  const unsigned short port = NetServer_LocalPort(server);
  const std::string ip = ClientIp(0, 3);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  testing_support::ConnectFrom(socket, ip, port, 4096);
  ASSERT_TRUE(host.WaitFor("conn " + ip));
  constexpr int kQueued = 1000;  // 8 MiB: more than the sockets hold
  for (int i = 0; i < kQueued; ++i) ASSERT_EQ(Write(server, ip, Numbered("big ", i, 8192)), 0);

  const auto drainedFrom = Clock::now();
  EXPECT_EQ(NetServer_Drain(server, static_cast<unsigned>(kTimeout.count())), -1);
  const auto took = Clock::now() - drainedFrom;
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kTimeout + 2s) << "the drain overran its timeout";
  EXPECT_EQ(NetServer_LocalPort(server), 0);
  EXPECT_EQ(Write(server, ip, "late"), NETSERVER_WRITE_STOPPED);
  EXPECT_FALSE(testing_support::Listening(port));
  testing_support::Unframer unframer;
  std::vector<std::string> frames;
  EXPECT_TRUE(testing_support::ReadFramesUntilClosed(socket, unframer, frames, 20s));
  EXPECT_LT(frames.size(), static_cast<std::size_t>(kQueued));
  EXPECT_EQ(NetServer_Drain(server, 1000), -1);  // final
  NetServer_Destroy(server);
}

// A drain that cannot run does nothing: before Start (the server starts
// afterwards and serves), inside a callback (the drain waits for the
// callbacks; the server goes on serving), for a NULL handle, and once the
// server is stopped.
TEST(Drain, IsRefusedWhereItCannotRunAndThenChangesNothing) {
  Host host;
  host.echo = true;
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  host.server = server;
  ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &host), 0);
  EXPECT_EQ(NetServer_Drain(server, 100), -1);
  EXPECT_EQ(NetServer_Drain(nullptr, 100), -1);
  ASSERT_EQ(NetServer_Start(server), 0) << NetServer_LastError(server);

  const std::string ip = ClientIp(1, 3);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  testing_support::ConnectFrom(socket, ip, NetServer_LocalPort(server));
  ASSERT_TRUE(host.WaitFor("conn " + ip));
  host.drainInRecv = true;
  asio::write(socket, asio::buffer(Frame("first")));
  ASSERT_TRUE(host.WaitFor("recv " + ip + " first"));
  host.drainInRecv = false;
  asio::write(socket, asio::buffer(Frame("second")));
  ASSERT_TRUE(host.WaitFor("recv " + ip + " second"));
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.drainResults, std::vector<int>{-1});
  }
  testing_support::Unframer unframer;
  std::vector<std::string> frames;
  socket.non_blocking(true);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::array<char, 256> buffer;
        asio::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (!ec) unframer.Feed(buffer.data(), n, [&](const std::string& body) { frames.push_back(body); });
        return frames.size() >= 2;
      },
      20s));
  EXPECT_EQ(frames, (std::vector<std::string>{"echo first", "echo second"}));

  NetServer_Stop(server);
  const auto refusedFrom = Clock::now();
  EXPECT_EQ(NetServer_Drain(server, 5000), -1);
  EXPECT_LT(Clock::now() - refusedFrom, 1s) << "a refused drain waited";
  NetServer_Destroy(server);
}

}  // namespace
