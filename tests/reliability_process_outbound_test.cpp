// One outbound budget for the whole process, through the C interface with
// real sockets: several servers in one process, each with clients that
// never read, and a host that writes 8 KiB to every one of them for each
// message it gets from one reading client. The bytes queued by all servers
// together (their stats summed) must stay within the process's budget and a
// tenth, the host's own large allocations must keep working, the reading
// client must get every echo, and the clients that never read must be
// closed and reported. Every figure is printed.
//
// For measurements: NETSERVER_TEST_SERVERS=N servers (default 4, at most
// 16) with NETSERVER_TEST_SLOW_CLIENTS=M clients that never read each
// (default 40, at most 250); NETSERVER_PROCESS_OUTBOUND_BYTES, where set,
// is the budget checked (else the test sets 64 MiB before its first
// server).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServerC.h"
#include "NetServer/platform/Platform.h"
#include "ReliabilitySupport.h"
#include "support/ChildProcess.h"
#include "support/NeverReading.h"
#include "support/TestClient.h"

using namespace reliability;
using testing_support::TestClient;

namespace {

int FromEnvironment(const char* name, int fallback, int most) {
  std::string text;
  if (!NetServer::platform::GetEnv(name, text)) return fallback;
  const int n = std::atoi(text.c_str());
  return n > 0 && n <= most ? n : fallback;
}

// The process's budget: the environment's, or 64 MiB set here, before the
// first server reads it.
std::size_t ProcessBudget() {
  std::string text;
  if (NetServer::platform::GetEnv("NETSERVER_PROCESS_OUTBOUND_BYTES", text)) {
    return static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
  }
  testing_support::SetEnv("NETSERVER_PROCESS_OUTBOUND_BYTES", std::to_string(64u << 20).c_str());
  return 64u << 20;
}

using testing_support::NeverReading;

// What the host keeps for all servers; the callbacks get it as their user
// pointer.
struct Host {
  std::vector<NetServer_Server*> servers;
  std::vector<std::vector<std::string>> slowIps;  // per server
  std::string reader;
  std::string body = std::string(8192, '\0');  // empty as log text
  std::atomic<bool> writing{true};
  std::atomic<long> conns{0}, disconns{0}, messages{0}, accepted{0}, refused{0}, echoRefused{0};
};

void NETSERVER_CALL OnConn(void* user, const char*) { ++static_cast<Host*>(user)->conns; }
void NETSERVER_CALL OnDisConn(void* user, const char*) { ++static_cast<Host*>(user)->disconns; }

// On the first server's dispatch thread: 8 KiB to every client that never
// reads, of every server, then the echo.
void NETSERVER_CALL OnRecv(void* user, const char* ip, const char* data, int len) {
  Host& host = *static_cast<Host*>(user);
  if (host.reader != ip || !host.writing.load()) return;
  ++host.messages;
  for (std::size_t s = 0; s < host.servers.size(); ++s) {
    for (const std::string& slow : host.slowIps[s]) {
      if (NetServer_Write(host.servers[s], slow.c_str(), host.body.data(), static_cast<int>(host.body.size())) == 0) {
        ++host.accepted;
      } else {
        ++host.refused;
      }
    }
  }
  if (NetServer_Write(host.servers[0], ip, data, len) != 0) ++host.echoRefused;
}

NetServer_Stats StatsOf(const NetServer_Server* server) {
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  NetServer_GetStats(server, &stats);
  return stats;
}

TEST(ProcessOutbound, ServersOfOneProcessStayWithinItsBudgetAndAReadingClientGetsEveryEcho) {
  const std::size_t budget = ProcessBudget();
  const int kServers = FromEnvironment("NETSERVER_TEST_SERVERS", 4, 16);
  const int kSlowPer = FromEnvironment("NETSERVER_TEST_SLOW_CLIENTS", 40, 250);
  const int kSlow = kServers * kSlowPer;
  const long kMinMessages = kSanitized ? 150 : 300;
  // The servers close slow clients while the process's total is above 3/4
  // of its budget; as many as fit below that at their own bound of 8 MiB
  // may stay.
  const int kMayStay = static_cast<int>(budget / 4 * 3 / (8u << 20));
#if defined(_WIN32)
  const auto kDriveFor = 120s;  // each send the socket takes costs some 0.3 ms under Wine
#else
  const auto kDriveFor = 60s;
#endif

  Host host;
  host.reader = ClientIp(0, 20);
  for (int s = 0; s < kServers; ++s) {
    NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
    ASSERT_NE(server, nullptr);
    host.servers.push_back(server);
    ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &host), 0) << NetServer_LastError(server);
    host.slowIps.emplace_back();
    for (int i = 0; i < kSlowPer; ++i) host.slowIps.back().push_back(ClientIp(i, s));
  }
  for (NetServer_Server* server : host.servers) ASSERT_EQ(NetServer_Start(server), 0) << NetServer_LastError(server);

  NeverReading slow;
  for (int s = 0; s < kServers; ++s) slow.Connect(host.slowIps[s], NetServer_LocalPort(host.servers[s]));
  ASSERT_EQ(slow.Connected(), kSlow);
  TestClient client(host.reader, NetServer_LocalPort(host.servers[0]));
  ASSERT_TRUE(WaitUntil([&] { return host.conns.load() == kSlow + 1; }, 60s));

  // The process total as the stats tell it, at its highest; and the host's
  // own large allocation, tried as the host would.
  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peakQueued{0};
  std::atomic<long> hostAllocations{0}, hostAllocationsFailed{0};
  std::thread sampler([&] {
    int turn = 0;
    while (sampling.load()) {
      std::uint64_t total = 0;
      for (const NetServer_Server* server : host.servers) total += StatsOf(server).bytes_queued;
      if (total > peakQueued.load()) peakQueued = total;
      if (++turn % 10 == 0) {
        void* block = std::malloc(8u << 20);
        ++hostAllocations;
        if (block == nullptr) ++hostAllocationsFailed;
        std::free(block);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  PeakMemory memory([&] {
    return std::to_string(host.messages.load()) + " messages, " + std::to_string(host.accepted.load()) +
           " writes accepted, " + std::to_string(host.refused.load()) + " refused, " +
           std::to_string(host.disconns.load()) + " closed, " + std::to_string(peakQueued.load() >> 20) +
           " MiB queued at most";
  });

  const auto start = Clock::now();
  long echoed = 0, wrongEchoes = 0;
  bool lost = false;
  while (Clock::now() - start < kDriveFor) {
    if (echoed >= kMinMessages && host.disconns.load() >= kSlow - kMayStay) break;
    const std::string ask = "echo " + std::to_string(echoed);
    client.Send(ask);
    std::string back;
    if (!client.Read(back, 20s)) {
      lost = true;
      break;
    }
    if (back != ask) ++wrongEchoes;
    ++echoed;
  }
  const double drove = Seconds(Clock::now() - start);
  host.writing = false;
  sampling = false;
  sampler.join();
  memory.Stop();
  const long reported = host.disconns.load();
  std::uint64_t closedSlow = 0;
  for (const NetServer_Server* server : host.servers) closedSlow += StatsOf(server).closed_slow;

  slow.CloseAll();
  const bool allGone = WaitUntil([&] { return host.disconns.load() == kSlow; }, 60s);
  for (NetServer_Server* server : host.servers) NetServer_Destroy(server);

  std::printf(
      "[figures] %d servers with %d clients that never read each, 8 KiB written to each per message of one reading "
      "client: %ld messages in %.1f s, %ld echoes (%ld wrong%s); writes %ld accepted, %ld refused; %llu clients "
      "closed as slow, %ld disconnections reported; queued at most %.1f MiB of a process budget of %.1f MiB; host "
      "malloc(8 MiB) failed %ld of %ld times; RSS %.1f MiB before, peak +%.1f MiB\n",
      kServers, kSlowPer, host.messages.load(), drove, echoed, wrongEchoes, lost ? ", then one lost" : "",
      host.accepted.load(), host.refused.load(), static_cast<unsigned long long>(closedSlow), reported,
      peakQueued.load() / kMiB, budget / kMiB, hostAllocationsFailed.load(), hostAllocations.load(),
      memory.Before() / kMiB, memory.Growth() / kMiB);
  EXPECT_FALSE(lost) << "the reading client must get every echo";
  EXPECT_EQ(wrongEchoes, 0);
  EXPECT_EQ(host.echoRefused.load(), 0) << "a client that reads keeps being served";
  EXPECT_GE(echoed, kMinMessages);
  EXPECT_LE(peakQueued.load(), budget + budget / 10) << "all servers together stay within the process's budget";
  EXPECT_EQ(hostAllocationsFailed.load(), 0) << "the host's own allocations must keep working";
  EXPECT_GE(closedSlow, static_cast<std::uint64_t>(kSlow - kMayStay)) << "the clients that never read pay";
  EXPECT_GE(reported, static_cast<long>(closedSlow)) << "each slow client closed is reported";
  EXPECT_TRUE(allGone);
}

}  // namespace
