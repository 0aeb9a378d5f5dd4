// Outbound memory with clients that never read, through the public
// interface with real sockets: a host that writes 8 KiB to every client for
// each message it gets, driven by one client that reads its echoes. The
// process must survive with its memory bounded, Write must never throw and
// refuse only what the bounds refuse, the reading client must get every
// echo, the clients that never read must be closed and reported, and the
// memory must go back once they are gone. Every figure is printed.
//
// NETSERVER_TEST_SLOW_CLIENTS=N runs it with N clients that never read
// instead of 200 (for measurements; at most 2000).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/platform/Platform.h"
#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"
#include "support/NeverReading.h"
#include "support/TestClient.h"

using namespace reliability;
using testing_support::TestClient;

namespace {

int SlowClientCount() {
  std::string text;
  if (!NetServer::platform::GetEnv("NETSERVER_TEST_SLOW_CLIENTS", text)) return 200;
  const int n = std::atoi(text.c_str());
  return n > 0 && n <= 2000 ? n : 200;
}

using testing_support::NeverReading;

class Outbound : public HostServerTest {};

TEST_F(Outbound, NeverReadingClientsStayBoundedAndAReadingClientGetsEveryEcho) {
  const int kSlow = SlowClientCount();
  // More messages than a client's queue holds, so that every queue would
  // fill without a total bound; then on until the slow clients are gone.
  const long kMinMessages = kSanitized ? 300 : 1200;
  // Messages during which the total stays below half its default bound:
  // no Write may be refused there.
  const long kQuietMessages = static_cast<long>((128u << 20) / (static_cast<std::size_t>(kSlow) * 8200));
  // The server closes slow clients while the total is above 3/4 of its
  // bound (192 MiB by default); as many as fit below that at their own
  // bound of 8 MiB may stay.
  const int kMayStay = 192 / 8;
#if defined(_WIN32)
  // Under Wine each send that the socket takes costs some 0.3 ms, and the
  // system's buffers take a few MiB per client before anything queues in
  // the server: some 20 s of the run.
  const auto kDriveFor = 60s;
#else
  const auto kDriveFor = 30s;
#endif
  const std::string reader = ClientIp(0, 15);
  std::vector<std::string> slowIps;
  for (int i = 0; i < kSlow; ++i) slowIps.push_back(ClientIp(i, 14));

  const std::string body(8192, '\0');  // empty as log text
  std::atomic<bool> writing{true};
  std::atomic<long> messages{0}, accepted{0}, refused{0}, refusedEarly{0}, thrown{0}, echoRefused{0};
  Host().echo = false;
  Host().onRecv = [&](const std::string& ip, const char* data, int len) {
    if (ip != reader || !writing.load()) return;
    CNetServer* server = Host().server.load();
    const long n = ++messages;
    for (const std::string& slow : slowIps) {
      try {
        if (server->Write(slow, body.data(), static_cast<int>(body.size())) == 0) {
          ++accepted;
        } else {
          ++refused;
          if (n <= kQuietMessages) ++refusedEarly;
        }
      } catch (...) {
        ++thrown;
      }
    }
    try {
      if (server->Write(ip, data, len) != 0) ++echoRefused;
    } catch (...) {
      ++thrown;
    }
  };
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr) << "no server could be started";

  NeverReading slow(slowIps, port_);
  ASSERT_EQ(slow.Connected(), kSlow);
  TestClient client(reader, port_);
  ASSERT_TRUE(WaitUntil([&] { return Host().conns.load() == kSlow + 1; }, 30s));

  PeakMemory memory([&] {
    return std::to_string(messages.load()) + " messages, " + std::to_string(accepted.load()) + " writes accepted, " +
           std::to_string(refused.load()) + " refused, " + std::to_string(Host().disconns.load()) + " closed";
  });
  const auto start = Clock::now();
  long echoed = 0, wrongEchoes = 0;
  bool lost = false;
  while (Clock::now() - start < kDriveFor) {
    if (echoed >= kMinMessages && Host().disconns.load() >= kSlow - kMayStay) break;
    const std::string ask = "echo " + std::to_string(echoed);
    client.Send(ask);
    std::string back;
    if (!client.Read(back, 10s)) {
      lost = true;
      break;
    }
    if (back != ask) ++wrongEchoes;
    ++echoed;
  }
  const double drove = Seconds(Clock::now() - start);
  writing = false;
  const long closedByServer = Host().disconns.load();
  memory.Stop();
  const std::uint64_t peakGrowth = memory.Growth();

  // The clients leave; their memory must go back.
  slow.CloseAll();
  const bool allGone = WaitUntil([&] { return Host().disconns.load() == kSlow; }, 30s);
  const std::uint64_t settled = memory.Before() + 64 * 1048576ull;
  WaitUntil([&] { return ResidentBytes() <= settled; }, 10s, 100ms);
  const std::uint64_t after = ResidentBytes();

  server_->Stop();  // writes every log line
  std::set<std::string> noted;
  for (const std::string& line : LogLines()) {
    const std::string tag = "Slow client closed:";
    if (line.compare(0, tag.size(), tag) != 0) continue;
    const std::string ip = line.substr(tag.size(), line.find(',') - tag.size());
    for (const std::string& s : slowIps)
      if (s == ip) noted.insert(ip);
  }

  std::printf(
      "[figures] %d clients that never read, 8 KiB written to each per message of one reading client: %ld "
      "messages in %.1f s, %ld echoes (%ld wrong%s); writes %ld accepted, %ld refused (%ld within the first %ld "
      "messages), %ld threw; %ld clients closed by the server, %zu of them with a log line; RSS %.1f MiB before, "
      "peak +%.1f MiB, %.1f MiB once the clients had left\n",
      kSlow, messages.load(), drove, echoed, wrongEchoes, lost ? ", then one lost" : "", accepted.load(),
      refused.load(), refusedEarly.load(), kQuietMessages, thrown.load(), closedByServer, noted.size(),
      memory.Before() / kMiB, peakGrowth / kMiB, after / kMiB);
  EXPECT_EQ(thrown.load(), 0);
  EXPECT_FALSE(lost) << "the reading client must get every echo";
  EXPECT_EQ(wrongEchoes, 0);
  EXPECT_EQ(echoRefused.load(), 0) << "a client that reads keeps being served";
  EXPECT_GE(echoed, kMinMessages);
  EXPECT_EQ(refusedEarly.load(), 0) << "nothing may be refused far below the bounds";
  EXPECT_GE(closedByServer, kSlow - kMayStay) << "the clients that never read are the ones that pay";
  // The server may close a few more before the test closes the rest.
  EXPECT_GE(static_cast<long>(noted.size()), closedByServer) << "each closed client has its log line";
  EXPECT_TRUE(allGone);
  if (memory.Before() != 0 && !kSanitized) {
    EXPECT_LT(peakGrowth, 512ull << 20);
    if (UnderEmulator()) {
      // Its heap keeps what was freed for reuse: nothing more may be taken.
      EXPECT_LE(after, memory.Before() + peakGrowth) << "the memory of the clients that left is held, not grown";
    } else {
      EXPECT_LE(after, settled) << "the memory goes back once the clients have left";
    }
  } else {
    std::printf("[figures] memory not checked: %s\n",
                kSanitized ? "a sanitizer changes what memory is resident" : "resident memory cannot be read here");
  }
}

}  // namespace
