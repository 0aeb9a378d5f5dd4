// Backpressure and waiting for the host, through the public interface with
// real sockets: a client that sends faster than it takes its replies is
// slowed down instead of losing the oldest of them, and a client whose
// messages wait for a slow host (or whose replies are being sent) is not
// closed for idleness meanwhile, yet is once it really falls silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetServer/NetServerStats.h"
#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"
#include "support/TestClient.h"

using namespace reliability;
using testing_support::TestClient;

namespace {

// A started server with the host callbacks and the given settings; null
// when it could not be started (the test then fails on it).
std::unique_ptr<CNetServer> StartWith(const std::vector<std::pair<int, long long>>& options, unsigned short& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    auto server = std::make_unique<CNetServer>("127.0.0.1", port);
    for (const auto& option : options) EXPECT_EQ(server->SetOption(option.first, option.second), 0);
    server->SetConnFunc(HostConn);
    server->SetDisConnFunc(HostDisConn);
    server->SetRecvFunc(HostRecv);
    Host().server = server.get();
    if (server->Start() == 0) return server;
    Host().server = nullptr;
  }
  ADD_FAILURE() << "no server could be started";
  return nullptr;
}

NetServer_Stats StatsOf(CNetServer& server) {
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  EXPECT_EQ(server.GetStats(&stats), 0);
  return stats;
}

// The body of message `n`: its number in the first four bytes, then a
// filler that depends on it, so that a message cut, doubled or mixed with
// another is seen.
std::string Body(std::uint32_t n, std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (n + i) % 26);
  std::memcpy(&body[0], &n, sizeof n);
  return body;
}

// One client that sends `count` messages of `size` bytes as fast as it
// can on one thread while another thread reads the echoes all the time
// (pausing after every `pauseEvery` of them, when set, as a slower reader
// does). Counts the echoes that came back whole and in order.
class PipeliningClient {
 public:
  PipeliningClient(const std::string& ip, unsigned short port, std::size_t size, std::uint32_t count, int receiveBuffer,
                   std::uint32_t pauseEvery)
      : client_(ip), size_(size), count_(count), pauseEvery_(pauseEvery) {
    if (receiveBuffer > 0) client_.SetReceiveBuffer(receiveBuffer);
    client_.Connect(port);
  }
  ~PipeliningClient() { Join(); }

  void Start() {
    reader_ = std::thread([this] { Read(); });
    writer_ = std::thread([this] { Write(); });
  }

  void Join() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

  std::uint32_t InOrder() const { return inOrder_.load(); }
  bool Broken() const { return broken_.load(); }
  std::uint32_t FirstWrong() const { return firstWrong_.load(); }

 private:
  void Write() {
    std::string batch;  // a few frames per send, as a pipelining client writes them
    for (std::uint32_t n = 0; n < count_ && !broken_; ++n) {
      batch += Frame(Body(n, size_));
      if (batch.size() < 16 * 1024 && n + 1 < count_) continue;
      asio::error_code ec;
      asio::write(client_.Socket(), asio::buffer(batch), ec);
      if (ec) {
        broken_ = true;
        return;
      }
      batch.clear();
    }
  }

  // Blocking reads until every echo is in, the connection breaks or a
  // minute and a half has passed (a lost echo would keep it waiting).
  void Read() {
    const auto deadline = Clock::now() + 90s;
    std::vector<char> buffer(64 * 1024);
    std::string pending;
    while (inOrder_ < count_ && !broken_ && Clock::now() < deadline) {
      asio::error_code ec;
      const std::size_t n = client_.Socket().read_some(asio::buffer(buffer), ec);
      if (ec) {
        broken_ = true;
        return;
      }
      pending.append(buffer.data(), n);
      std::size_t at = 0;
      while (pending.size() - at >= 4) {
        const std::uint32_t len = testing_support::FrameLength(&pending[at]);
        if (pending.size() - at - 4 < len) break;
        const std::string body = pending.substr(at + 4, len);
        at += 4 + len;
        const std::uint32_t expected = inOrder_.load();
        if (body != Body(expected, size_)) {
          std::uint32_t got = 0;
          if (body.size() >= sizeof got) std::memcpy(&got, body.data(), sizeof got);
          firstWrong_ = got;
          broken_ = true;
          return;
        }
        ++inOrder_;
        if (pauseEvery_ != 0 && inOrder_ % pauseEvery_ == 0) std::this_thread::sleep_for(2ms);  // a slow reader
      }
      pending.erase(0, at);
    }
    if (inOrder_ < count_) broken_ = true;  // out of time: the writer gives up too
  }

  TestClient client_;
  const std::size_t size_;
  const std::uint32_t count_;
  const std::uint32_t pauseEvery_;
  std::thread writer_, reader_;
  std::atomic<std::uint32_t> inOrder_{0};
  std::atomic<std::uint32_t> firstWrong_{0};
  std::atomic<bool> broken_{false};
};

class Backpressure : public HostServerTest {};

struct PipelineCase {
  const char* name;
  int clients;
  std::size_t size;
  std::uint32_t count;
  int receiveBuffer;         // the client's SO_RCVBUF; 0: the system's
  std::uint32_t pauseEvery;  // the reader pauses after every this many echoes; 0: never
};

// Each case differs from the others by one value: the frame size (the
// bytes mark or the messages mark comes first; 60 bytes is the smallest
// frame a read's room is sized for), the receive window, the reader's
// pace, and several clients at once, whose parks and resumes interleave
// on the server's threads.
TEST_F(Backpressure, ClientThatReadsSlowerThanItSendsGetsEveryReplyInOrder) {
  const PipelineCase cases[] = {
      {"1000 bytes", 1, 1000, 20000, 0, 0},  {"8192 bytes", 1, 8192, 20000, 0, 0},
      {"60 bytes", 1, 60, 50000, 0, 0},      {"receive buffer 4096", 1, 1024, 5000, 4096, 0},
      {"slow reader", 1, 1000, 5000, 0, 50}, {"eight clients", 8, 1000, 5000, 4096, 0},
  };
  for (const PipelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Host().Reset();
    server_ = StartWith({}, port_);
    ASSERT_NE(server_, nullptr);
    std::vector<std::unique_ptr<PipeliningClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(
          std::make_unique<PipeliningClient>(ClientIp(i + 1), port_, c.size, c.count, c.receiveBuffer, c.pauseEvery));
    }
    for (auto& client : clients) client->Start();
    for (auto& client : clients) client->Join();
    for (int i = 0; i < c.clients; ++i) {
      EXPECT_FALSE(clients[i]->Broken()) << "client " << i << ": " << clients[i]->InOrder() << " of " << c.count
                                         << " echoes in order, then number " << clients[i]->FirstWrong();
      EXPECT_EQ(clients[i]->InOrder(), c.count) << "client " << i;
    }
    const NetServer_Stats stats = StatsOf(*server_);
    EXPECT_EQ(stats.messages_given_way, 0u);
    EXPECT_EQ(Host().echoFailures.load(), 0);
    clients.clear();
    server_->Stop();
    server_.reset();
  }
}

// What the host writes unprompted is not paced by the client's requests:
// for that the give-way bound stays, and the newest messages get through.
TEST_F(Backpressure, UnpromptedWritesBeyondTheBoundStillGiveWayOldestFirst) {
  Host().echo = false;
  server_ = StartWith({}, port_);
  ASSERT_NE(server_, nullptr);
  TestClient client(ClientIp(1));
  client.SetReceiveBuffer(4096);
  client.Connect(port_);
  ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == 1; }, 20s));
  const std::string ip = ClientIp(1);
  constexpr std::uint32_t kWrites = 3000;
  for (std::uint32_t n = 0; n < kWrites; ++n) ASSERT_EQ(server_->Write(ip, Body(n, 8192).data(), 8192), 0);
  EXPECT_TRUE(WaitUntil([&] { return StatsOf(*server_).messages_given_way > 0; }, 20s));
  // What is left arrives in order and ends with the newest.
  std::string body;
  std::uint32_t last = 0;
  std::size_t read = 0;
  while (last != kWrites - 1 && client.Read(body, 20s)) {
    std::uint32_t n = 0;
    std::memcpy(&n, body.data(), sizeof n);
    if (read++ > 0) {
      EXPECT_GT(n, last);
    }
    last = n;
  }
  EXPECT_EQ(last, kWrites - 1);
  EXPECT_LT(read, kWrites);
}

// ---------------------------------------------------------------------------

// A host that takes its time: every message waits `delay` in the callback
// (`firstOnly`: only the first one of all), then is echoed.
struct SlowHostCase {
  const char* name;
  int clients;
  int requests;  // per client, sent at once
  std::chrono::milliseconds delay;
  bool firstOnly;
  bool partialFrame;  // the client also begins a frame it never ends
  bool frameTimeout;  // the server's timeout is the frame timeout (else idle)
};

class Waiting : public HostServerTest {};

// With a timeout of 1 s: without the exemption each case loses replies
// (the client is closed while its messages wait, and the host's Write
// returns -1). Afterwards the timeout still applies: a client that falls
// silent once it has its replies is closed.
TEST_F(Waiting, MessagesWaitingForTheHostDoNotCountAsIdleness) {
  const SlowHostCase cases[] = {
      {"one request, 3 s callback", 1, 1, 3000ms, false, false, false},
      {"five requests, 700 ms each", 1, 5, 700ms, false, false, false},
      {"four clients behind a 3 s callback", 4, 1, 3000ms, true, false, false},
      {"begun frame behind a 3 s callback", 1, 1, 3000ms, false, true, true},
  };
  for (const SlowHostCase& c : cases) {
    SCOPED_TRACE(c.name);
    Host().Reset();
    Host().echo = true;
    std::atomic<bool> first{true};
    const auto delay = c.delay;
    const bool firstOnly = c.firstOnly;
    Host().onRecv = [&first, delay, firstOnly](const std::string&, const char*, int) {
      if (!firstOnly || first.exchange(false)) std::this_thread::sleep_for(delay);  // the host's own pace
    };
    server_ = StartWith({{c.frameTimeout ? NETSERVER_OPTION_FRAME_TIMEOUT : NETSERVER_OPTION_IDLE_TIMEOUT, 1}}, port_);
    ASSERT_NE(server_, nullptr);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<TestClient>(ClientIp(i + 1), port_));
      std::string bytes;
      for (int r = 0; r < c.requests; ++r) bytes += Frame("request " + std::to_string(r));
      if (c.partialFrame) bytes += std::string("\x10\x00", 2);  // half a header: a frame begun
      clients.back()->SendRaw(bytes);
    }
    for (int i = 0; i < c.clients; ++i) {
      for (int r = 0; r < c.requests; ++r) {
        std::string body;
        ASSERT_TRUE(clients[i]->Read(body, 60s)) << "client " << i << ", reply " << r;
        EXPECT_EQ(body, "request " + std::to_string(r));
      }
    }
    EXPECT_EQ(Host().echoFailures.load(), 0);
    EXPECT_EQ(Host().disconns.load(), 0) << "closed while it waited";
    // Silent from here on: closed once its timeout has passed.
    for (auto& client : clients) EXPECT_TRUE(client->SeesClose(30s));
    EXPECT_TRUE(WaitUntil([&] { return Host().disconns.load() == c.clients; }, 30s));
    clients.clear();
    server_->Stop();
    server_.reset();
    Host().onRecv = nullptr;
  }
}

}  // namespace
