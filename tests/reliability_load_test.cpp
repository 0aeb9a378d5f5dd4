// Load and fault tests through the public interface: hundreds of clients
// exchanging numbered messages, a storm of connections reset at once, a
// client that never reads, stalled and idle clients, and the CPU an idle
// server uses. Every figure a test measures is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"
#include "support/ProcessInfo.h"
#include "support/TestClient.h"

using namespace reliability;
using testing_support::TestClient;

namespace {

// Each test sets its host hooks first, then starts the server: the
// library's threads read the hooks without a lock.
class Reliability : public HostServerTest {
 protected:
  void Start() {
    server_ = StartHostServer(port_);
    ASSERT_NE(server_, nullptr) << "no server could be started";
  }
};

// Sequence checks of one direction of one client: every number once, in
// order.
struct Sequence {
  int next = 0;
  int lost = 0, reordered = 0, duplicated = 0;
  void See(int n) {
    if (n == next) {
      ++next;
    } else if (n > next) {
      lost += n - next;  // provisional: a later arrival turns it into a reorder
      next = n + 1;
    } else if (n < next) {
      // An earlier number after a later one: either a duplicate or a late one.
      ++reordered;
      if (lost > 0)
        --lost;
      else
        ++duplicated;
    }
  }
};

// The number after "<token>:" in a body, or -1.
int SequenceOf(const std::string& body, const std::string& token) {
  if (body.size() <= token.size() + 1 || body.compare(0, token.size(), token) != 0 || body[token.size()] != ':')
    return -1;
  const std::string digits = body.substr(token.size() + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(digits.c_str());
}

struct Totals {
  long messages = 0, lost = 0, reordered = 0, duplicated = 0;
  void Add(const Sequence& s) {
    messages += s.next - s.lost;
    lost += s.lost;
    reordered += s.reordered;
    duplicated += s.duplicated;
  }
};

// ---------------------------------------------------------------------------

TEST_F(Reliability, ClientThatNeverReadsKeepsMemoryBoundedAndOthersFast) {
  constexpr std::size_t kTotalBytes = 100u << 20;
  constexpr int kBody = 8192;
  constexpr int kWrites = static_cast<int>(kTotalBytes / kBody);
  const std::string sink = ClientIp(0, 3);
  const std::string pinger = ClientIp(1, 3);
  ASSERT_NO_FATAL_FAILURE(Start());

  TestClient stalled(sink, port_);  // never reads until the end
  TestClient ping(pinger, port_);
  ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == 2; }, 10s));

  // Round trips of the second client while the writes go on.
  std::atomic<bool> writing{true};
  std::atomic<int> pings{0}, pingFailures{0};
  std::atomic<double> worstRoundTripMs{0};
  std::thread pingThread([&] {
    for (int i = 0; writing.load() || i < 20; ++i) {
      const std::string body = "ping " + std::to_string(i);
      const auto t0 = Clock::now();
      std::string reply;
      ping.Send(body);
      if (!ping.Read(reply, 10s) || reply != body) {
        ++pingFailures;
        return;
      }
      const double ms = Millis(Clock::now() - t0);
      if (ms > worstRoundTripMs.load()) worstRoundTripMs = ms;
      ++pings;
      std::this_thread::sleep_for(5ms);
    }
  });

  // Each body starts with its number and a zero byte: the log line shows
  // only the number, the client sees the whole body.
  std::string body(kBody, 'm');
  const std::uint64_t rssBefore = ResidentBytes();
  std::uint64_t rssPeak = rssBefore;
  double worstWriteMs = 0;
  int refused = 0;
  const auto start = Clock::now();
  for (int n = 0; n < kWrites; ++n) {
    // About 1 MiB every 10 ms, so that the round trips above overlap the
    // whole second of writing.
    if (n % 128 == 127) std::this_thread::sleep_for(10ms);
    const std::string head = std::to_string(n);
    std::copy(head.begin(), head.end(), body.begin());
    body[head.size()] = '\0';
    const auto t0 = Clock::now();
    if (server_->Write(sink, body.data(), kBody) != 0) ++refused;
    worstWriteMs = std::max(worstWriteMs, Millis(Clock::now() - t0));
    if (n % 64 == 0) rssPeak = std::max(rssPeak, ResidentBytes());
  }
  const double writeSeconds = Seconds(Clock::now() - start);
  rssPeak = std::max(rssPeak, ResidentBytes());
  writing = false;
  pingThread.join();

  // Now read what reached the client: numbers only rise (the oldest queued
  // messages gave way, nothing came twice or out of order) and the last
  // one written is there.
  int received = 0, last = -1, outOfOrder = 0, damaged = 0;
  std::string got;
  while (stalled.Read(got, 3s)) {
    const int n = std::atoi(got.c_str());
    if (got.size() != static_cast<std::size_t>(kBody) || got[std::to_string(n).size()] != '\0') ++damaged;
    if (n <= last) ++outOfOrder;
    last = n;
    ++received;
    if (n == kWrites - 1) break;
  }
  // AddressSanitizer holds freed memory back (its quarantine, 256 MiB by
  // default), so resident memory says nothing about the queue there.
  const bool memoryKnown = rssBefore != 0 && !kAddressSanitizer;
  std::printf(
      "[figures] never-reading client: %d writes of %d bytes (%.0f MiB) in %.2f s, %d refused, "
      "slowest Write %.2f ms; it then read %d messages, last %d, %d out of order, %d damaged; "
      "RSS %.1f -> peak %.1f MiB (+%.1f); other client: %d round trips, slowest %.1f ms, %d failed\n",
      kWrites, kBody, kTotalBytes / 1048576.0, writeSeconds, refused, worstWriteMs, received, last, outOfOrder, damaged,
      rssBefore / 1048576.0, rssPeak / 1048576.0, (rssPeak - rssBefore) / 1048576.0, pings.load(),
      worstRoundTripMs.load(), pingFailures.load());
  EXPECT_EQ(refused, 0);
  EXPECT_LT(worstWriteMs, 500.0) << "Write must not wait for the network";
  EXPECT_EQ(last, kWrites - 1) << "the newest message must survive";
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(damaged, 0);
  EXPECT_LT(received, kWrites / 2) << "most of the 100 MB had to give way";
  if (memoryKnown) {
    // 1024 queued messages of 8 KiB are 8 MiB; allow the rest of the
    // process its noise, but nowhere near the 100 MiB written.
    EXPECT_LT(rssPeak - rssBefore, 48ull << 20);
  } else {
    std::printf("[figures] memory bound not checked: %s\n", kAddressSanitizer
                                                                ? "AddressSanitizer keeps freed memory in quarantine"
                                                                : "resident memory cannot be read here");
  }
  EXPECT_EQ(pingFailures.load(), 0);
  EXPECT_GE(pings.load(), 20);
  EXPECT_LT(worstRoundTripMs.load(), 1000.0) << "the other client must keep being served";
}

// ---------------------------------------------------------------------------

TEST_F(Reliability, TwoHundredClientsExchangeAThousandNumberedMessagesEachWay) {
  constexpr int kClients = 200;
  constexpr int kMessages = 1000;
  const std::string token = UniqueToken();

  // Host side: the numbers each client's messages arrive with.
  std::mutex hostMutex;
  std::map<std::string, Sequence> atHost;
  Host().onRecv = [&](const std::string& ip, const char* data, int len) {
    const int n = SequenceOf(std::string(data, static_cast<std::size_t>(len)), token);
    if (n < 0) return;
    std::lock_guard<std::mutex> lock(hostMutex);
    atHost[ip].See(n);
  };
  ASSERT_NO_FATAL_FAILURE(Start());

  // Client side: the numbers of the echoes, in arrival order.
  std::vector<Sequence> atClient(kClients);
  std::atomic<long> echoes{0};
  std::atomic<int> flushed{0};
  Fleet fleet([&](int i, const std::string& body) {
    if (body == token + ":flush") {
      ++flushed;
      return;
    }
    const int n = SequenceOf(body, token);
    if (n >= 0) atClient[static_cast<std::size_t>(i)].See(n);
    ++echoes;
  });
  std::vector<std::string> ips;
  for (int i = 0; i < kClients; ++i) ips.push_back(ClientIp(i, 0));
  ASSERT_EQ(fleet.Connect(ips, port_), kClients);
  ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == kClients; }, 30s)) << Host().conns.load() << " registered";

  const std::uint64_t rssBefore = ResidentBytes();
  std::uint64_t rssPeak = rssBefore;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    std::string burst;
    for (int n = 0; n < kMessages; ++n) burst += Frame(token + ":" + std::to_string(n));
    fleet.Send(i, std::move(burst));
  }
  const long expected = static_cast<long>(kClients) * kMessages;
  WaitUntil(
      [&] {
        rssPeak = std::max(rssPeak, ResidentBytes());
        return echoes.load() >= expected;
      },
      240s, 20ms);
  const double elapsed = Seconds(Clock::now() - start);

  // One more message per client: its echo comes after the host has logged
  // every earlier line of that client.
  for (int i = 0; i < kClients; ++i) fleet.Send(i, Frame(token + ":flush"));
  ASSERT_TRUE(WaitUntil([&] { return flushed.load() == kClients; }, 60s)) << flushed.load() << " flushes echoed";

  Totals host, client;
  {
    std::lock_guard<std::mutex> lock(hostMutex);
    EXPECT_EQ(atHost.size(), static_cast<std::size_t>(kClients));
    for (const auto& entry : atHost) host.Add(entry.second);
  }
  fleet.Run([&] {
    for (const Sequence& s : atClient) client.Add(s);
  });
  std::printf(
      "[figures] %d clients x %d messages each way in %.2f s (%.0f messages/s both ways); "
      "to host: %ld received, %ld lost, %ld reordered, %ld duplicated; "
      "to clients: %ld received, %ld lost, %ld reordered, %ld duplicated; RSS %.1f -> peak %.1f MiB\n",
      kClients, kMessages, elapsed, 2.0 * expected / elapsed, host.messages, host.lost, host.reordered, host.duplicated,
      client.messages, client.lost, client.reordered, client.duplicated, rssBefore / 1048576.0, rssPeak / 1048576.0);
  EXPECT_EQ(host.messages, expected);
  EXPECT_EQ(client.messages, expected);
  EXPECT_EQ(host.lost + host.reordered + host.duplicated, 0);
  EXPECT_EQ(client.lost + client.reordered + client.duplicated, 0);
  EXPECT_EQ(Host().echoFailures.load(), 0);

  // The log file: one Recv and one Send line per message, each client's in
  // order. The flush echoes' Send lines come last; wait for all of them.
  std::vector<std::string> lines;
  const bool complete = WaitUntil(
      [&] {
        lines = LogLines();
        int flushes = 0;
        for (auto it = lines.rbegin(); it != lines.rend() && flushes < kClients; ++it)
          if (it->find("," + token + ":flush") != std::string::npos && it->find(", Send:") != std::string::npos)
            ++flushes;
        return flushes == kClients;
      },
      60s, 200ms);
  ASSERT_TRUE(complete) << "the log never showed every flush line";
  std::map<std::string, Sequence> loggedRecv, loggedSend;
  long foreign = 0;
  for (const std::string& line : lines) {
    // IP:<ip>, Recv:<len>,<body>  or  IP:<ip>, Send:<len>,<body>
    if (line.compare(0, 3, "IP:") != 0) continue;
    const std::size_t comma = line.find(", ");
    const std::size_t body = line.find(',', comma + 2);
    if (comma == std::string::npos || body == std::string::npos) continue;
    const int n = SequenceOf(line.substr(body + 1), token);
    if (n < 0) continue;
    const std::string ip = line.substr(3, comma - 3);
    const std::string kind = line.substr(comma + 2, 5);
    if (kind == "Recv:") {
      loggedRecv[ip].See(n);
    } else if (kind == "Send:") {
      loggedSend[ip].See(n);
    } else {
      ++foreign;
    }
  }
  Totals recvLines, sendLines;
  for (const auto& e : loggedRecv) recvLines.Add(e.second);
  for (const auto& e : loggedSend) sendLines.Add(e.second);
  std::printf(
      "[figures] log: %ld Recv lines (%ld missing, %ld out of order, %ld twice), "
      "%ld Send lines (%ld missing, %ld out of order, %ld twice)\n",
      recvLines.messages, recvLines.lost, recvLines.reordered, recvLines.duplicated, sendLines.messages, sendLines.lost,
      sendLines.reordered, sendLines.duplicated);
  EXPECT_EQ(loggedRecv.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(loggedSend.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(recvLines.messages, expected);
  EXPECT_EQ(sendLines.messages, expected);
  EXPECT_EQ(recvLines.lost + recvLines.reordered + recvLines.duplicated, 0);
  EXPECT_EQ(sendLines.lost + sendLines.reordered + sendLines.duplicated, 0);
  EXPECT_EQ(foreign, 0);
}

// ---------------------------------------------------------------------------

TEST_F(Reliability, ResetStormLeavesNoTraceAndEveryAddressIsServedAgain) {
  constexpr int kStorm = 1000;
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> ips;
  for (int i = 0; i < kStorm; ++i) ips.push_back(ClientIp(i, 1));
  int connected = 0;
  const auto start = Clock::now();
  {
    Fleet storm;
    connected = storm.Connect(ips, port_, 60s);
    storm.ResetAll();  // SO_LINGER 0: every connection ends with a reset
  }
  const double stormSeconds = Seconds(Clock::now() - start);
  // Every client the server registered is reported gone again.
  const bool settled = WaitUntil(
      [] {
        const long c = Host().conns.load();
        std::this_thread::sleep_for(100ms);
        return c == Host().conns.load() && Host().conns.load() == Host().disconns.load();
      },
      60s);
  std::printf(
      "[figures] reset storm: %d of %d connected and reset in %.2f s; server registered %ld, reported %ld gone\n",
      connected, kStorm, stormSeconds, Host().conns.load(), Host().disconns.load());
  EXPECT_GE(connected, kStorm * 9 / 10) << "most of the storm should have reached the server";
  ASSERT_TRUE(settled) << Host().conns.load() << " registered, " << Host().disconns.load() << " gone";

  // A new client, and every tenth storm address again: a registry entry
  // left behind would turn that address away as a duplicate.
  std::vector<std::string> again{ClientIp(0, 2)};
  for (int i = 0; i < kStorm; i += 10) again.push_back(ips[static_cast<std::size_t>(i)]);
  std::mutex mutex;
  std::vector<std::string> replies(again.size());
  Fleet fleet([&](int i, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex);
    replies[static_cast<std::size_t>(i)] = body;
  });
  const long connsBefore = Host().conns.load();
  const auto served = Clock::now();
  ASSERT_EQ(fleet.Connect(again, port_), static_cast<int>(again.size()));
  for (int i = 0; i < fleet.Size(); ++i) fleet.Send(i, Frame("after the storm " + std::to_string(i)));
  const bool allServed = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < replies.size(); ++i)
          if (replies[i] != "after the storm " + std::to_string(i)) return false;
        return true;
      },
      20s);
  std::printf("[figures] after the storm: %zu clients registered and served in %.0f ms\n", again.size(),
              Millis(Clock::now() - served));
  EXPECT_TRUE(allServed);
  EXPECT_EQ(Host().conns.load() - connsBefore, static_cast<long>(again.size()));
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

TEST_F(Reliability, StalledIdleAndHalfClosedClientsDoNotDisturbOthers) {
  constexpr int kPerGroup = 15;
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::unique_ptr<TestClient>> idle, halfHeader, halfBody, halfClosed, deaf;
  int next = 0;
  auto open = [&](std::vector<std::unique_ptr<TestClient>>& group) {
    for (int i = 0; i < kPerGroup; ++i) group.push_back(std::make_unique<TestClient>(ClientIp(next++, 4), port_));
  };
  open(idle);        // connected, send nothing
  open(halfHeader);  // two bytes of a header, then nothing
  open(halfBody);    // a header for 100 bytes and 40 of them
  open(halfClosed);  // end their sending side, keep the connection
  open(deaf);        // never read while the host writes to them
  ASSERT_TRUE(WaitUntil([&] { return Host().conns.load() == next; }, 10s));
  const std::string full = Frame(std::string(100, 'b'));
  for (auto& c : halfHeader) c->SendRaw(full.substr(0, 2));
  for (auto& c : halfBody) c->SendRaw(full.substr(0, 44));
  for (auto& c : halfClosed) c->Socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  const std::string deafBody(4000, 'd');
  for (int round = 0; round < 300; ++round)
    for (int i = 0; i < kPerGroup; ++i)
      server_->Write(ClientIp(4 * kPerGroup + i, 4), deafBody.data(), static_cast<int>(deafBody.size()));

  // The half-closed ones are closed by the server (end of stream); nobody
  // else is.
  EXPECT_TRUE(WaitUntil([] { return Host().disconns.load() >= kPerGroup; }, 10s));
  for (auto& c : halfClosed) EXPECT_TRUE(c->SeesClose(5s));

  TestClient normal(ClientIp(next++, 4), port_);
  double worstMs = 0, totalMs = 0;
  constexpr int kTrips = 200;
  for (int i = 0; i < kTrips; ++i) {
    const std::string body = "round trip " + std::to_string(i);
    const auto t0 = Clock::now();
    normal.Send(body);
    std::string reply;
    ASSERT_TRUE(normal.Read(reply, 5s)) << "trip " << i;
    ASSERT_EQ(reply, body);
    const double ms = Millis(Clock::now() - t0);
    worstMs = std::max(worstMs, ms);
    totalMs += ms;
  }
  std::printf(
      "[figures] with %d idle, %d half-header, %d half-body, %d half-closed and %d never-reading clients: "
      "%d round trips, mean %.2f ms, slowest %.2f ms\n",
      kPerGroup, kPerGroup, kPerGroup, kPerGroup, kPerGroup, kTrips, totalMs / kTrips, worstMs);
  EXPECT_LT(worstMs, 1000.0);
  EXPECT_EQ(Host().disconns.load(), kPerGroup) << "only the half-closed clients may have gone";

  // The stalled ones finish their frames late; the messages arrive whole,
  // one per client.
  const long before = Host().recvs.load();
  Host().record = true;
  for (auto& c : halfHeader) c->SendRaw(full.substr(2));
  for (auto& c : halfBody) c->SendRaw(full.substr(44));
  for (auto& c : idle) c->Send(std::string(100, 'b'));
  EXPECT_TRUE(WaitUntil([&] { return Host().recvs.load() - before == 3 * kPerGroup; }, 10s))
      << Host().recvs.load() - before << " of " << 3 * kPerGroup;
  const auto got = Host().Recorded();
  for (int i = 0; i < 3 * kPerGroup; ++i) {
    const auto it = got.find(ClientIp(i, 4));
    ASSERT_NE(it, got.end()) << ClientIp(i, 4);
    EXPECT_EQ(it->second, std::vector<std::string>{std::string(100, 'b')}) << ClientIp(i, 4);
  }
}

// ---------------------------------------------------------------------------

TEST_F(Reliability, IdleServerWithAHundredConnectionsUsesAlmostNoCpu) {
  constexpr int kClients = 100;
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<TestClient>(ClientIp(i, 5), port_));
  ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == kClients; }, 20s));
  std::this_thread::sleep_for(500ms);  // let start-up work settle
  const double cpu0 = testing_support::ProcessCpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(5s);
  const double cpu = testing_support::ProcessCpuSeconds() - cpu0;
  const double wall = Seconds(Clock::now() - t0);
  std::printf("[figures] idle server, %d connections: %.4f s CPU in %.2f s (%.3f %% of one core)\n", kClients, cpu,
              wall, 100.0 * cpu / wall);
  EXPECT_LT(cpu / wall, 0.005);
  EXPECT_EQ(Host().disconns.load(), 0);
}

}  // namespace
