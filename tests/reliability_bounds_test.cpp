// Bounds that no client can break, through the public interface with real
// sockets: a client flooding a slow host is held back by TCP and loses
// nothing; a pipelining client does not slow another client's round trips;
// clients that churn while the host writes to them do not pile up memory;
// readers paused at the inbound marks, one or many, always resume. Every
// figure a test measures is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/core/InboundLimits.h"
#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"
#include "support/TestClient.h"

using namespace reliability;
using testing_support::TestClient;

namespace {

// Sanitizers keep freed memory back (AddressSanitizer's quarantine) or add
// shadow memory in proportion to it (ThreadSanitizer), so resident memory
// says nothing about the server's own use there.
bool MemoryKnown(std::uint64_t rssBefore) { return rssBefore != 0 && !kSanitized; }

void PrintMemorySkipped() {
  std::printf("[figures] memory bound not checked: %s\n",
              kSanitized ? "a sanitizer changes what memory is resident" : "resident memory cannot be read here");
}

// 64-bit FNV-1a over a stream of bodies.
struct Checksum {
  std::uint64_t value = 14695981039346656037ull;
  void Add(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) value = (value ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  }
};

// Body of message `n`: its number and a zero byte (the log line shows only
// the number), then bytes that differ from one message to the next.
std::string Body(int n, std::size_t size) {
  std::string body(size, '\0');
  const std::string head = std::to_string(n);
  std::copy(head.begin(), head.end(), body.begin());
  std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(n) * 2654435761u;
  for (std::size_t i = head.size() + 1; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    body[i] = static_cast<char>(x);
  }
  return body;
}

// What one client's messages looked like at the host: how many, whether
// their numbers came in order, and the checksum of all their bytes.
struct Stream {
  long count = 0;
  long outOfOrder = 0;
  Checksum sum;
  void See(const char* data, int len) {
    if (std::atol(data) != count) ++outOfOrder;  // bodies start with their number
    ++count;
    sum.Add(data, static_cast<std::size_t>(len));
  }
};

// Host-side streams by client address, filled on the dispatch thread.
class Streams {
 public:
  void See(const std::string& ip, const char* data, int len) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[ip].See(data, len);
  }
  Stream Of(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_[ip];
  }
  long Count(const std::string& ip) { return Of(ip).count; }

 private:
  std::mutex mutex_;
  std::map<std::string, Stream> streams_;
};

// Holds the host inside its receive callback while closed.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  // Waits while closed, at most `limit`, so that a failing test cannot hang.
  void Pass(Clock::duration limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = true;
};

// Writes frames to the server on a thread of its own, `batch` frames per
// blocking write, and keeps the checksum of what it sent.
class Sender {
 public:
  Sender(TestClient& client, int frames, std::size_t bodySize, int batch = 32)
      : thread_([this, &client, frames, bodySize, batch] {
          std::string chunk;
          try {
            for (int n = 0; n < frames; ++n) {
              const std::string body = Body(n, bodySize);
              sum_.Add(body.data(), body.size());
              chunk += Frame(body);
              if ((n + 1) % batch == 0 || n + 1 == frames) {
                client.SendRaw(chunk);
                chunk.clear();
                sent_ = n + 1;
              }
            }
          } catch (const std::system_error&) {
            // The connection was closed under the writer: the test has given up.
          }
          done_ = true;
        }) {}
  ~Sender() { thread_.join(); }

  int Sent() const { return sent_.load(); }
  bool Done() const { return done_.load(); }
  std::uint64_t Sum() const { return sum_.value; }  // once Done

 private:
  std::atomic<int> sent_{0};
  std::atomic<bool> done_{false};
  Checksum sum_;
  std::thread thread_;
};

class Bounds : public HostServerTest {
 protected:
  void Start() {
    server_ = StartHostServer(port_);
    ASSERT_NE(server_, nullptr) << "no server could be started";
  }
};

// ---------------------------------------------------------------------------

TEST_F(Bounds, FloodingClientAgainstSlowHostIsHeldBackAndEveryFrameArrives) {
  constexpr std::size_t kBody = 8192;
  const int kFrames = kSanitized ? 8000 : 40000;  // 62 or 312 MiB
  const auto kSlowFor = 3s;
  const std::string flooder = ClientIp(0, 10);
  Streams streams;
  std::atomic<bool> slow{true};
  Host().echo = false;
  Host().onRecv = [&](const std::string& ip, const char* data, int len) {
    if (slow.load()) std::this_thread::sleep_for(1ms);  // a host that does real work per message
    streams.See(ip, data, len);
  };
  ASSERT_NO_FATAL_FAILURE(Start());

  PeakMemory memory;
  TestClient client(flooder, port_);
  const auto start = Clock::now();
  Sender sender(client, kFrames, kBody);
  std::this_thread::sleep_for(kSlowFor);
  const int sentWhileSlow = sender.Sent();
  const long deliveredWhileSlow = streams.Count(flooder);
  const std::uint64_t growthWhileSlow = memory.Growth();
  slow = false;
  const bool allArrived = WaitUntil([&] { return streams.Count(flooder) == kFrames; }, 120s, 10ms);
  const double seconds = Seconds(Clock::now() - start);
  memory.Stop();
  if (!allArrived) client.Close();  // unblocks the writer
  while (!sender.Done()) std::this_thread::sleep_for(10ms);
  const Stream got = streams.Of(flooder);

  std::printf(
      "[figures] flood of %d frames of %zu bytes at a host taking 1 ms per message for %.0f s: the client got %d "
      "frames (%.1f MiB) out while %ld were delivered; RSS %.1f MiB, +%.1f MiB while slow, +%.1f MiB peak; "
      "afterwards %ld of %d delivered in %.2f s in all, %ld out of order, checksum %s\n",
      kFrames, kBody, Seconds(kSlowFor), sentWhileSlow, sentWhileSlow * (kBody + 4) / kMiB, deliveredWhileSlow,
      memory.Before() / kMiB, growthWhileSlow / kMiB, memory.Growth() / kMiB, got.count, kFrames, seconds,
      got.outOfOrder, got.sum.value == sender.Sum() ? "equal" : "different");
  EXPECT_TRUE(allArrived);
  EXPECT_EQ(got.count, kFrames);
  EXPECT_EQ(got.outOfOrder, 0);
  EXPECT_EQ(got.sum.value, sender.Sum());
  EXPECT_EQ(Host().disconns.load(), 0) << "nothing may be dropped, the connection neither";
  if (MemoryKnown(memory.Before())) {
    EXPECT_LT(memory.Growth(), 64ull << 20) << "received messages must not pile up in the server";
  } else {
    PrintMemorySkipped();
  }
}

// ---------------------------------------------------------------------------

// One client that writes 8 KiB frames as fast as the connection takes them
// and reads (and throws away) whatever comes back, on a thread of its own.
class Pipeliner {
 public:
  Pipeliner(const std::string& ip, unsigned short port) : client_(ip, port) {
    client_.Socket().non_blocking(true);
    thread_ = std::thread([this] { Run(); });
  }
  ~Pipeliner() {
    stop_ = true;
    thread_.join();
  }
  double SentMiB() const { return sent_.load() / kMiB; }
  double ReceivedMiB() const { return received_.load() / kMiB; }

 private:
  void Run() {
    std::string chunk;
    for (int i = 0; i < 32; ++i) chunk += Frame(Body(i, 8192));
    std::vector<char> in(64 * 1024);
    std::size_t offset = 0;
    asio::ip::tcp::socket& s = client_.Socket();
    const auto deadline = Clock::now() + 60s;
    while (!stop_.load() && Clock::now() < deadline) {
      bool moved = false;
      asio::error_code ec;
      const std::size_t wrote = s.write_some(asio::buffer(&chunk[offset], chunk.size() - offset), ec);
      if (!ec) {
        offset = (offset + wrote) % chunk.size();
        sent_ += wrote;
        moved = true;
      } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
        break;
      }
      const std::size_t read = s.read_some(asio::buffer(in), ec);
      if (!ec) {
        received_ += read;
        moved = true;
      } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
        break;
      }
      if (!moved) std::this_thread::sleep_for(50us);
    }
  }

  TestClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0}, received_{0};
  std::thread thread_;
};

TEST_F(Bounds, PipeliningClientDoesNotDelayAnotherClientsRoundTrips) {
  // Another client's message waits for at most one turn of the pipelining
  // one (up to 64 echoes); under the emulator an echo costs about ten times
  // as much and a loaded machine stretches it further.
  const double kP99LimitMs = kSanitized ? 200.0 : UnderEmulator() ? 50.0 : 20.0;
  const auto kFor = 4s;
  ASSERT_NO_FATAL_FAILURE(Start());  // echoes every message
  PeakMemory memory;
  TestClient ping(ClientIp(1, 10), port_);
  Pipeliner flood(ClientIp(2, 10), port_);
  ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == 2; }, 10s));
  std::this_thread::sleep_for(300ms);  // let the flood build up

  std::vector<double> trips;
  int failures = 0;
  const std::string body = std::string(60, 'p');  // 64 bytes on the wire
  const auto end = Clock::now() + kFor;
  while (Clock::now() < end && trips.size() < 20000) {
    const auto t0 = Clock::now();
    ping.Send(body);
    std::string reply;
    if (!ping.Read(reply, 10s) || reply != body) {
      ++failures;
      break;
    }
    trips.push_back(Millis(Clock::now() - t0));
  }
  const double floodSent = flood.SentMiB(), floodBack = flood.ReceivedMiB();
  memory.Stop();
  ASSERT_FALSE(trips.empty());
  std::vector<double> sorted = trips;
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  };
  std::printf(
      "[figures] beside a client pipelining 8 KiB frames (%.1f MiB sent, %.1f MiB echoed back in %.1f s), "
      "%zu round trips of 64 bytes: median %.2f ms, p99 %.2f ms, slowest %.2f ms, %d failed; %ld messages "
      "delivered; RSS %.1f MiB, peak +%.1f MiB\n",
      floodSent, floodBack, Seconds(kFor) + 0.3, trips.size(), at(0.5), at(0.99), sorted.back(), failures,
      Host().recvs.load(), memory.Before() / kMiB, memory.Growth() / kMiB);
  EXPECT_EQ(failures, 0);
  EXPECT_GE(trips.size(), 100u);
  EXPECT_LT(at(0.99), kP99LimitMs);
  EXPECT_GT(floodSent, 16.0) << "the flood must really have run";
}

// ---------------------------------------------------------------------------

TEST_F(Bounds, ChurningClientsThatNeverReadDoNotPileUpMemory) {
  // Sanitized builds write more slowly: their clients stay longer, so that
  // the queues still fill.
  const int kRounds = kSanitized ? 4 : 15;
  constexpr int kPerRound = 20;
  constexpr int kMessages = 1100;  // more than a send queue holds
  const auto kLife = kSanitized ? 1500ms : 300ms;

  // A host thread writes 8 KiB messages to every client that connects.
  std::mutex queueMutex;
  std::condition_variable queueCond;
  std::deque<std::string> connected;
  std::atomic<bool> stopWriting{false};
  std::atomic<long> written{0};
  Host().echo = false;
  Host().onConn = [&](const std::string& ip) {
    std::lock_guard<std::mutex> lock(queueMutex);
    connected.push_back(ip);
    queueCond.notify_one();
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  std::thread writer([&] {
    const std::string body(8192, '\0');  // empty as log text
    std::unique_lock<std::mutex> lock(queueMutex);
    while (!stopWriting.load()) {
      if (connected.empty()) {
        queueCond.wait_for(lock, 10ms);
        continue;
      }
      const std::string ip = connected.front();
      connected.pop_front();
      lock.unlock();
      for (int i = 0; i < kMessages && !stopWriting.load(); ++i) {
        if (server_->Write(ip, body.data(), static_cast<int>(body.size())) != 0) break;  // gone
        ++written;
      }
      lock.lock();
    }
  });

  PeakMemory memory;
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kPerRound; ++i) {
      clients.push_back(std::make_unique<TestClient>(ClientIp(next++, 11)));
      clients.back()->SetReceiveBuffer(4096);
      clients.back()->Connect(port_);
    }
    std::this_thread::sleep_for(kLife);
    for (auto& c : clients) c->Close();
  }
  const bool allGone = WaitUntil([&] { return Host().disconns.load() == next; }, 30s);
  std::this_thread::sleep_for(500ms);
  memory.Stop();
  stopWriting = true;
  writer.join();

  std::printf(
      "[figures] %d rounds of %d clients that never read and leave after %.1f s, %d messages of 8 KiB written to "
      "each (%ld accepted): RSS %.1f MiB, peak +%.1f MiB\n",
      kRounds, kPerRound, Seconds(kLife), kMessages, written.load(), memory.Before() / kMiB, memory.Growth() / kMiB);
  EXPECT_TRUE(allGone) << Host().disconns.load() << " of " << next;
  EXPECT_EQ(Host().conns.load(), next);
  EXPECT_GT(written.load(), static_cast<long>(next) * 1024 * 3 / 4) << "the send queues must have filled";
  if (MemoryKnown(memory.Before())) {
    // Twenty full send queues of 1024 messages are some 200 MiB; closed
    // sessions must not add theirs.
    EXPECT_LT(memory.Growth(), 384ull << 20);
  } else {
    PrintMemorySkipped();
  }
}

// ---------------------------------------------------------------------------

// Bodies of a little less than 8 KiB: with what a read's block counts
// beside them, message counts around kLowFrames and kHighFrames put a
// session around its low and high marks.
constexpr std::size_t kMarkBody = 8192 - 64;
constexpr int kLowFrames = static_cast<int>(NetServer::kSessionInboundLow / 8192);
constexpr int kHighFrames = static_cast<int>(NetServer::kSessionInboundHigh / 8192);

TEST_F(Bounds, ReaderPausedAtItsMarksResumesWhenTheHostDrainsExactlyToTheLowMark) {
  // Message counts at and around both marks of one session.
  const int cases[] = {kLowFrames, kLowFrames + 1, kHighFrames - 1, kHighFrames, kHighFrames + 1, 4 * kHighFrames};
  Streams streams;
  Gate gate;
  std::atomic<long> holdAt{-1};  // the host rests once this many messages of the case are in
  std::atomic<int> rests{0};
  Host().echo = false;
  Host().onRecv = [&](const std::string& ip, const char* data, int len) {
    gate.Pass();
    streams.See(ip, data, len);
    if (streams.Count(ip) == holdAt.load()) {
      ++rests;
      std::this_thread::sleep_for(100ms);  // drained exactly to the low mark: rest a while
    }
  };
  ASSERT_NO_FATAL_FAILURE(Start());

  int index = 0;
  for (const int frames : cases) {
    SCOPED_TRACE("messages: " + std::to_string(frames));
    const std::string ip = ClientIp(index++, 12);
    TestClient client(ip, port_);
    ASSERT_TRUE(WaitUntil([&] { return Host().conns.load() == index; }, 10s));
    // Everything the client sends lands in the server while the host
    // cannot take any of it; then the host drains.
    gate.Close();
    holdAt = frames > kLowFrames ? frames - kLowFrames : -1;
    {
      Sender sender(client, frames, kMarkBody, 8);
      WaitUntil([&] { return sender.Done(); }, 2s);
      gate.Open();
      const bool all = WaitUntil([&] { return streams.Count(ip) == frames; }, 20s);
      if (!all) client.Close();
      while (!sender.Done()) std::this_thread::sleep_for(10ms);
      const Stream got = streams.Of(ip);
      EXPECT_TRUE(all) << got.count << " of " << frames << " delivered";
      EXPECT_EQ(got.outOfOrder, 0);
      EXPECT_EQ(got.sum.value, sender.Sum());
    }
    // The connection still reads after the pause.
    client.Send(Body(frames, 100));
    EXPECT_TRUE(WaitUntil([&] { return streams.Count(ip) == frames + 1; }, 10s));
  }
  std::printf("[figures] %zu cases around the marks of %d and %d messages of %zu bytes; the host rested %d times\n",
              sizeof(cases) / sizeof(cases[0]), kLowFrames, kHighFrames, kMarkBody, rests.load());
}

TEST_F(Bounds, ManyReadersPausedAtTheTotalBoundAllResume) {
  // Together more than the total bound, each over its own high mark.
  constexpr int kClients = static_cast<int>(NetServer::kTotalInboundHigh / NetServer::kSessionInboundHigh) * 3 / 2;
  constexpr int kFrames = kHighFrames + kHighFrames / 4;
  Streams streams;
  Gate gate;
  Host().echo = false;
  Host().onRecv = [&](const std::string& ip, const char* data, int len) {
    gate.Pass();
    streams.See(ip, data, len);
  };
  ASSERT_NO_FATAL_FAILURE(Start());

  std::vector<std::string> ips;
  for (int i = 0; i < kClients; ++i) ips.push_back(ClientIp(i, 13));
  Fleet fleet;
  ASSERT_EQ(fleet.Connect(ips, port_), kClients);
  ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == kClients; }, 20s));
  gate.Close();
  Checksum expected;
  std::string all;
  for (int n = 0; n < kFrames; ++n) {
    const std::string body = Body(n, kMarkBody);
    expected.Add(body.data(), body.size());
    all += Frame(body);
  }
  for (int i = 0; i < kClients; ++i) fleet.Send(i, all);
  std::this_thread::sleep_for(1s);  // the server takes what it will
  gate.Open();
  const auto everyone = [&] {
    for (const std::string& ip : ips)
      if (streams.Count(ip) != kFrames) return false;
    return true;
  };
  const bool done = WaitUntil(everyone, 60s, 20ms);
  long delivered = 0;
  int damaged = 0;
  for (const std::string& ip : ips) {
    const Stream got = streams.Of(ip);
    delivered += got.count;
    if (got.count != kFrames || got.outOfOrder != 0 || got.sum.value != expected.value) ++damaged;
  }
  std::printf(
      "[figures] %d clients with %d messages of %zu bytes each (%.1f MiB in all): %ld delivered, %d clients "
      "short or damaged\n",
      kClients, kFrames, kMarkBody, kClients * all.size() / kMiB, delivered, damaged);
  EXPECT_TRUE(done);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(Host().disconns.load(), 0);
}

}  // namespace
