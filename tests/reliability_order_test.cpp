// The end of a client and the share of the dispatch thread, through the
// public interface with real sockets: a client's disconnect is reported
// after its last message, whatever ended it, and a client that half-closes
// gets its replies; clients flooding a slow host do not hold up another
// client's round trips, by more than one turn of each at a slow one; inbound memory stays within its bound while the
// host is slow but moving. Every figure a test measures is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"

using namespace reliability;

namespace {

// Keeps the host busy for about `d` without giving up the core, as a host
// doing real work per message does.
void Spin(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// A blocking client socket from its own loopback address.
struct Peer {
  Peer(asio::io_context& io, const std::string& ip, unsigned short port) : socket(io) {
    ConnectFrom(socket, ip, port);
    socket.set_option(asio::ip::tcp::no_delay(true));
  }

  // Reads frames until the server closes the connection or `limit` passes;
  // true when it closed.
  bool ReadUntilClosed(std::vector<std::string>& frames, Clock::duration limit) {
    return ReadFramesUntilClosed(socket, unframer, frames, limit);
  }

  asio::ip::tcp::socket socket;
  Unframer unframer;
};

// ---------------------------------------------------------------------------

// The order in which the host saw each client's messages and its end.
class Timeline {
 public:
  void Recv(const std::string& ip) { Note(ip, 'r'); }
  void End(const std::string& ip) { Note(ip, 'd'); }
  std::map<std::string, std::string> ByClient() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Note(const std::string& ip, char what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_[ip].push_back(what);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> events_;  // per client: 'r' a message, 'd' its disconnect
};

struct EndCase {
  const char* name;
  bool reset;  // else the client ends its sending side and reads on
  int clients;
};

class OrderedEnd : public HostServerTest, public ::testing::WithParamInterface<EndCase> {};

// Every client sends one request and ends at once, while the host takes a
// few milliseconds per message, so that most ends arrive while requests are
// still waiting for the host.
TEST_P(OrderedEnd, EveryMessageOfAClientIsDeliveredBeforeItsDisconnect) {
  const EndCase& c = GetParam();
  // Shared with the hooks, which may still run after the test body until
  // TearDown stops the server.
  auto timelinePtr = std::make_shared<Timeline>();
  auto refusedPtr = std::make_shared<std::atomic<int>>(0);
  Timeline& timeline = *timelinePtr;
  std::atomic<int>& refused = *refusedPtr;
  Host().echo = false;
  Host().onRecv = [timelinePtr, refusedPtr](const std::string& ip, const char* data, int len) {
    timelinePtr->Recv(ip);
    std::this_thread::sleep_for(2ms);
    if (Host().server.load()->Write(ip, data, len) != 0) ++*refusedPtr;
  };
  Host().onDisConn = [timelinePtr](const std::string& ip) { timelinePtr->End(ip); };
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);

  asio::io_context io;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> ips;
  for (int i = 0; i < c.clients; ++i) {
    ips.push_back(ClientIp(i, 14));
    peers.push_back(std::make_unique<Peer>(io, ips.back(), port_));
  }
  ASSERT_TRUE(WaitUntil([&] { return Host().conns.load() == c.clients; }, 20s));
  for (int i = 0; i < c.clients; ++i) {
    asio::write(peers[i]->socket, asio::buffer(Frame("request " + std::to_string(i))));
    if (c.reset) {
      peers[i]->socket.set_option(asio::socket_base::linger(true, 0));
      peers[i]->socket.close();
    } else {
      peers[i]->socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    }
  }
  int replied = 0;
  if (!c.reset) {
    for (int i = 0; i < c.clients; ++i) {
      std::vector<std::string> frames;
      EXPECT_TRUE(peers[i]->ReadUntilClosed(frames, 20s)) << ips[i] << " was never closed";
      if (frames.size() == 1 && frames[0] == "request " + std::to_string(i)) ++replied;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Host().disconns.load() == c.clients; }, 20s))
      << Host().disconns.load() << " of " << c.clients << " disconnects reported";
  // Requests that are still on their way are counted too, as late ones. A
  // reset may cost a request that the system had not handed on yet, so
  // with resets this may end short of all.
  WaitUntil([&] { return Host().recvs.load() == c.clients; }, 5s);

  int late = 0, delivered = 0;
  for (const auto& entry : timeline.ByClient()) {
    const std::string& events = entry.second;
    const std::size_t end = std::min(events.find('d'), events.size());
    delivered += static_cast<int>(std::count(events.begin(), events.end(), 'r'));
    late += static_cast<int>(std::count(events.begin() + static_cast<long>(end), events.end(), 'r'));
    EXPECT_EQ(std::count(events.begin(), events.end(), 'd'), 1) << entry.first << ": " << events;
  }
  std::printf(
      "[figures] %d clients, a request each, then %s: %d requests delivered, %d of them after their client's "
      "disconnect, %d replies refused, %d replies received\n",
      c.clients, c.reset ? "a reset" : "a half-close", delivered, late, refused.load(), replied);
  EXPECT_EQ(late, 0) << "a disconnect overtook its client's messages";
  if (!c.reset) {
    EXPECT_EQ(delivered, c.clients);
    EXPECT_EQ(refused.load(), 0);
#if defined(_WIN32)
    // Under Wine a socket whose overlapped receive has completed with the
    // end of file loses some of what it sends afterwards and reports it as
    // sent (see the half-close test of lifecycle_test): reported only.
    std::printf("[figures] half-close replies under Wine: %d of %d arrived\n", replied, c.clients);
#else
    EXPECT_EQ(replied, c.clients) << "a half-closed client did not get its reply";
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, OrderedEnd,
                         ::testing::Values(EndCase{"half_close_20", false, 20}, EndCase{"reset_20", true, 20},
                                           EndCase{"half_close_50", false, 50}, EndCase{"reset_50", true, 50}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// Clients that write frames from one shared buffer as fast as their
// connections take them, never reading, driven by one thread of the test.
// Nothing is allocated per write, so the process's memory is the server's.
class Flood {
 public:
  Flood(const std::vector<std::string>& ips, unsigned short port, const std::string& body, Clock::duration limit) {
    while (buffer_.size() < 64 * 1024) buffer_ += Frame(body);
    for (const std::string& ip : ips) {
      auto s = std::make_unique<asio::ip::tcp::socket>(io_);
      s->open(asio::ip::tcp::v4());
      s->bind({asio::ip::make_address_v4(ip), 0});
      s->connect({asio::ip::make_address_v4("127.0.0.1"), port});
      s->non_blocking(true);
      sockets_.push_back(std::move(s));
    }
    offsets_.assign(sockets_.size(), 0);
    thread_ = std::thread([this, limit] { Run(limit); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  double SentMiB() const { return sent_.load() / kMiB; }

 private:
  void Run(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    const std::size_t frame = buffer_.size();
    while (!stop_.load() && Clock::now() < deadline) {
      bool moved = false;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (!sockets_[i]) continue;
        asio::error_code ec;
        const std::size_t n = sockets_[i]->write_some(asio::buffer(&buffer_[offsets_[i]], frame - offsets_[i]), ec);
        if (!ec) {
          offsets_[i] = (offsets_[i] + n) % frame;
          sent_ += n;
          moved = true;
        } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
          sockets_[i].reset();
        }
      }
      if (!moved) std::this_thread::sleep_for(200us);
    }
  }

  asio::io_context io_;
  std::string buffer_;  // whole frames back to back
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<std::size_t> offsets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Round trips of one "ping" after the other from `pinger` (non-blocking)
// for at most `span` and `most` trips, in milliseconds, sorted; a ping
// without its echo within `giveUp` ends them and is counted in `lost`.
std::vector<double> PingTrips(Peer& pinger, Clock::duration span, std::size_t most, Clock::duration giveUp,
                              Clock::duration poll, int& lost) {
  std::vector<double> trips;
  const auto end = Clock::now() + span;
  while (Clock::now() < end && trips.size() < most) {
    const auto t0 = Clock::now();
    asio::write(pinger.socket, asio::buffer(Frame("ping")));
    std::vector<std::string> got;
    char buffer[256];
    while (got.empty() && Clock::now() < t0 + giveUp) {
      asio::error_code ec;
      const std::size_t n = pinger.socket.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(poll);
        continue;
      }
      if (ec) break;
      pinger.unframer.Feed(buffer, n, [&](const std::string& b) { got.push_back(b); });
    }
    if (got.empty()) {
      ++lost;
      break;
    }
    trips.push_back(Millis(Clock::now() - t0));
  }
  std::sort(trips.begin(), trips.end());
  return trips;
}

// The `q` quantile of sorted round trips (a huge value for none).
double Quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 1e9 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

class FairDispatch : public HostServerTest, public ::testing::WithParamInterface<int> {};

// A host that takes about 70 µs per message, flooders sending 2-byte
// messages, and one more client that sends a message and waits for its
// echo, again and again.
TEST_P(FairDispatch, FloodersDoNotHoldUpAnotherClientsRoundTrips) {
  const int flooders = GetParam();
  const std::string pingerIp = ClientIp(0, 15);
  Host().echo = false;
  Host().onRecv = [pingerIp](const std::string& ip, const char* data, int len) {
    Spin(70us);
    if (ip == pingerIp) Host().server.load()->Write(ip, data, len);
  };
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);

  std::vector<std::string> ips;
  for (int i = 1; i <= flooders; ++i) ips.push_back(ClientIp(i, 15));
  asio::io_context io;
  Peer pinger(io, pingerIp, port_);
  pinger.socket.non_blocking(true);
  Flood flood(ips, port_, "xy", 30s);
  ASSERT_TRUE(WaitUntil([&] { return Host().conns.load() == flooders + 1; }, 20s));
  std::this_thread::sleep_for(500ms);  // the flooders' shares fill up

  int lost = 0;
  const std::vector<double> sorted = PingTrips(pinger, 4s, 400, 10s, 20us, lost);
  const std::vector<double>& trips = sorted;
  const double floodSent = flood.SentMiB();
  const auto at = [&](double q) { return Quantile(sorted, q); };
  std::printf(
      "[figures] host at 70 us per message, %d clients flooding 2-byte messages (%.1f MiB sent): %zu round trips, "
      "p50 %.2f ms, p99 %.2f ms, slowest %.2f ms, %d without a reply within 10 s; %ld messages delivered\n",
      flooders, floodSent, trips.size(), at(0.5), at(0.99), sorted.empty() ? 0.0 : sorted.back(), lost,
      Host().recvs.load());
  EXPECT_EQ(lost, 0);
  EXPECT_GE(trips.size(), 20u);
  EXPECT_GT(Host().recvs.load(), static_cast<long>(trips.size()) * 4) << "the flood must really have run";
  // Under the sanitizers every wake-up costs more; the bounds there are
  // looser.
  const double p50Limit = kSanitized ? 50.0 : 10.0, p99Limit = kSanitized ? 200.0 : 50.0;
  if (flooders <= 16) {
    EXPECT_LT(at(0.5), p50Limit);
    EXPECT_LT(at(0.99), p99Limit);
  } else {
    // Beside 64 flooders a round of turns is four times longer.
    EXPECT_LT(at(0.5), 4 * p50Limit);
    EXPECT_LT(at(0.99), 4 * p99Limit);
  }
}

INSTANTIATE_TEST_SUITE_P(Flooders, FairDispatch, ::testing::Values(1, 8, 16, 64),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "beside_" + std::to_string(info.param);
                         });

// A slow host that sleeps `hostTime` per message, flooders sending
// `bodyBytes`-byte messages, and one more client that sends a message and
// waits for its echo, again and again. Each turn of a client is one
// message at such a host, so the pinger's message waits for at most the
// message the host is in, one turn of each flooder and its own: flooders
// + 2 host-times, a lone flooder beside it too, and `bound` leaves room
// for the dispatch's own time beside many.
struct TurnShareCase {
  const char* name;
  int flooders;
  std::size_t bodyBytes;
  Clock::duration hostTime;
  double bound;  // in host-times
};

class OneTurnEach : public HostServerTest, public ::testing::WithParamInterface<TurnShareCase> {};

TEST_P(OneTurnEach, APingWaitsForOneTurnOfEachFlooder) {
  const TurnShareCase& c = GetParam();
  const std::string pingerIp = ClientIp(0, 15);
  // Shared with the callback, which may still run after the test body has
  // returned (until the fixture stops the server).
  struct Counts {
    std::atomic<long long> hostNanos{0};
    std::atomic<long> hostCalls{0}, flooded{0};
  };
  const auto counts = std::make_shared<Counts>();
  std::atomic<long long>& hostNanos = counts->hostNanos;
  std::atomic<long>& hostCalls = counts->hostCalls;
  std::atomic<long>& flooded = counts->flooded;
  Host().echo = false;
  Host().onRecv = [counts, pingerIp, hostTime = c.hostTime](const std::string& ip, const char* data, int len) {
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(hostTime);
    counts->hostNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    ++counts->hostCalls;
    if (ip == pingerIp) {
      Host().server.load()->Write(ip, data, len);
    } else {
      ++counts->flooded;
    }
  };
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);

  std::vector<std::string> ips;
  for (int i = 1; i <= c.flooders; ++i) ips.push_back(ClientIp(i, 15));
  asio::io_context io;
  Peer pinger(io, pingerIp, port_);
  pinger.socket.non_blocking(true);
  Flood flood(ips, port_, std::string(c.bodyBytes, 'f'), 60s);
  ASSERT_TRUE(WaitUntil([&] { return Host().conns.load() == c.flooders + 1; }, 20s));
  // Every flooder has messages waiting from here on.
  ASSERT_TRUE(WaitUntil([&] { return flooded.load() >= 2 * c.flooders; }, 30s));

  int lost = 0;
  const std::vector<double> sorted = PingTrips(pinger, 8s, 30, 20s, 50us, lost);
  const std::vector<double>& trips = sorted;
  const long floodedDuring = flooded.load();
  const double hostMs = hostCalls.load() > 0 ? hostNanos.load() / 1e6 / hostCalls.load() : 0;
  const auto at = [&](double q) { return Quantile(sorted, q); };
  const double bound = c.bound * hostMs;
  std::printf(
      "[figures] host at %.2f ms per message, %d clients flooding %zu-byte messages: %zu round trips, p50 %.1f ms "
      "(%.2f host-times), p90 %.1f ms (%.2f), slowest %.1f ms (%.2f); bound %.1f ms\n",
      hostMs, c.flooders, c.bodyBytes, trips.size(), at(0.5), at(0.5) / hostMs, at(0.9), at(0.9) / hostMs,
      sorted.empty() ? 0.0 : sorted.back(), sorted.empty() ? 0.0 : sorted.back() / hostMs, bound);
  EXPECT_EQ(lost, 0);
  ASSERT_GE(trips.size(), 10u);
  EXPECT_GE(floodedDuring, static_cast<long>(trips.size()) * c.flooders / 2)
      << "the flooders must have had messages waiting";
  EXPECT_LT(at(0.9), bound) << "a ping waited for more than one turn of each flooder";
}

INSTANTIATE_TEST_SUITE_P(Flooders, OneTurnEach,
                         ::testing::Values(TurnShareCase{"lone_8KiB_20ms", 1, 8192, 20ms, 3},
                                           TurnShareCase{"beside_16_8KiB_2ms", 16, 8192, 2ms, 20},
                                           TurnShareCase{"beside_64_2B_1ms", 64, 2, 1ms, 72}),
                         [](const ::testing::TestParamInfo<TurnShareCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------

// Clients together sending far more than the total bound to a host that
// takes about 100 µs per 8 KiB message: the server holds at most the
// bound, plus one read per client, plus what every client costs anyway.
using InboundMemory = HostServerTest;

TEST_F(InboundMemory, StaysWithinItsBoundWithASlowMovingHost) {
  constexpr int kClients = 96;
  constexpr double kBoundMiB = 64.0;
  Host().echo = false;
  Host().onRecv = [](const std::string&, const char*, int) { Spin(100us); };
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);
  std::vector<std::string> ips;
  for (int i = 0; i < kClients; ++i) ips.push_back(ClientIp(i, 16));

  const std::string body(8192, 'm');
  std::uint64_t before = 0, peak = 0;
  double floodSent = 0;
  {
    // Measured from before the first client connects.
    before = ResidentBytes();
    peak = before;
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
      while (!stop.load()) {
        peak = std::max<std::uint64_t>(peak, ResidentBytes());
        std::this_thread::sleep_for(5ms);
      }
    });
    {
      Flood flood(ips, port_, body, 5s);
      const bool connected = WaitUntil([&] { return Host().conns.load() == kClients; }, 20s);
      std::this_thread::sleep_for(4s);
      floodSent = flood.SentMiB();
      EXPECT_TRUE(connected);
    }
    stop = true;
    sampler.join();
  }
  const double growth = peak > before ? (peak - before) / kMiB : 0.0;
  std::printf(
      "[figures] %d clients flooding 8 KiB messages (%.1f MiB sent) at a host taking 100 us per message: %ld "
      "delivered, RSS %.1f MiB, peak +%.1f MiB against an inbound bound of %.0f MiB\n",
      kClients, floodSent, Host().recvs.load(), before / kMiB, growth, kBoundMiB);
  EXPECT_GT(floodSent, 2 * kBoundMiB) << "the clients must have offered more than the bound";
  if (before == 0 || kSanitized) {
    std::printf("[figures] memory bound not checked: %s\n",
                kSanitized ? "a sanitizer changes what memory is resident" : "resident memory cannot be read here");
    return;
  }
  // The bound, one read of 64 KiB per client, and some MiB for everything
  // else (sessions, buffers, the allocator's own); under Wine its sockets
  // and heap take more of that.
#if defined(_WIN32)
  const double elseMiB = 20.0;
#else
  const double elseMiB = 8.0;
#endif
  EXPECT_LT(growth, kBoundMiB + kClients * 64.0 / 1024 + elseMiB);
}

}  // namespace
