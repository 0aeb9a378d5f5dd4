// Stopping and ending under load, through the public interface: Stop while
// clients are busy, Stop from inside each kind of callback, a host process
// that returns from main without Stop, and a host process that runs out of
// file descriptors and gets them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"

using namespace reliability;

namespace {

constexpr int kBusyClients = 50;

// Connects `n` clients from `block` and has each send `burst` messages.
int StartLoad(Fleet& fleet, unsigned short port, int block, int n = kBusyClients, int burst = 4000) {
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i) ips.push_back(ClientIp(i, block));
  const int connected = fleet.Connect(ips, port);
  std::string frames;
  for (int k = 0; k < burst; ++k) frames += Frame("load message " + std::to_string(k));
  for (int i = 0; i < fleet.Size(); ++i) fleet.Send(i, frames);
  return connected;
}

bool LogHas(const std::string& text) {
  for (const std::string& line : LogLines())
    if (line == text) return true;
  return false;
}

using Lifecycle = HostServerTest;

// After Stop has returned nothing calls the host any more, and every
// client sees its connection closed.
void ExpectQuietAndClosed(Fleet& fleet) {
  const long calls = Host().conns + Host().disconns + Host().recvs;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Host().conns + Host().disconns + Host().recvs, calls) << "a callback ran after Stop returned";
  EXPECT_TRUE(WaitUntil([&] { return fleet.Closed() == fleet.Size(); }, 10s))
      << fleet.Closed() << " of " << fleet.Size() << " clients saw the close";
}

TEST_F(Lifecycle, StopUnderFullLoadReturnsPromptly) {
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);
  Fleet fleet;
  ASSERT_EQ(StartLoad(fleet, port_, 0), kBusyClients);
  ASSERT_TRUE(WaitUntil([] { return Host().recvs.load() > 20000; }, 60s)) << Host().recvs.load();
  const long before = Host().recvs.load();
  const auto t0 = Clock::now();
  server_->Stop();
  const double stopMs = Millis(Clock::now() - t0);
  const std::string stopMark = "Net Stop";
  std::printf("[figures] Stop with %d busy clients (%ld messages delivered so far): %.1f ms\n", kBusyClients, before,
              stopMs);
  EXPECT_LT(stopMs, 5000.0);
  ExpectQuietAndClosed(fleet);
  EXPECT_EQ(server_->Write(ClientIp(0, 0), "x", 1), -1);
  EXPECT_TRUE(WaitUntil([&] { return LogHas(stopMark); }, 10s)) << "the log never showed the stop";
}

// Stop called by the host from inside each callback, on the library's own
// threads, while clients are busy.
TEST_F(Lifecycle, StopFromInsideEachCallbackUnderLoad) {
  enum class Where { kRecv, kConn, kDisConn };
  const struct {
    const char* name;
    Where where;
  } cases[] = {
      {"receive callback", Where::kRecv}, {"connect callback", Where::kConn}, {"disconnect callback", Where::kDisConn}};
  int block = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host().Reset();
    std::atomic<bool> armed{false}, stopped{false};
    std::atomic<double> stopMs{-1};
    auto stopHere = [&] {
      if (!armed.exchange(false)) return;
      const auto t0 = Clock::now();
      Host().server.load()->Stop();
      stopMs = Millis(Clock::now() - t0);
      stopped = true;
    };
    if (c.where == Where::kRecv) {
      Host().onRecv = [&](const std::string&, const char* data, int len) {
        if (std::string(data, static_cast<std::size_t>(len)) == "stop now") stopHere();
      };
    } else if (c.where == Where::kConn) {
      Host().onConn = [&](const std::string&) { stopHere(); };
    } else {
      Host().onDisConn = [&](const std::string&) { stopHere(); };
    }
    server_ = StartHostServer(port_);
    ASSERT_NE(server_, nullptr);
    Fleet fleet;
    ASSERT_EQ(StartLoad(fleet, port_, block++), kBusyClients);
    ASSERT_TRUE(WaitUntil([] { return Host().recvs.load() > 5000; }, 60s)) << Host().recvs.load();
    armed = true;
    Fleet trigger;
    if (c.where == Where::kRecv) {
      // From a client of its own: behind a busy client's backlog (up to
      // its whole burst) the message would wait for that backlog, some
      // 40 s on two cores under Wine; on its own it waits only for its
      // turn among the busy clients, which keep sending meanwhile.
      ASSERT_EQ(trigger.Connect({ClientIp(0, 7)}, port_), 1);
      ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == kBusyClients + 1; }, 30s)) << Host().conns.load();
      trigger.Send(0, Frame("stop now"));
    } else if (c.where == Where::kConn) {
      trigger.Connect({ClientIp(0, 7)}, port_);
    } else {
      Fleet leaving;
      leaving.Connect({ClientIp(1, 7)}, port_);
      ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == kBusyClients + 1; }, 30s)) << Host().conns.load();
      leaving.ResetAll();
    }
    // As long as messages are still being delivered the trigger may still
    // be on its way; once nothing moves for 20 s (Stop stuck inside the
    // callback holds the dispatch thread, or the trigger was lost) it fails.
    ASSERT_TRUE(WaitWhileProgressing([&] { return stopped.load(); }, [] { return Host().recvs.load(); }, 20s, 300s))
        << "Stop inside the callback did not return; " << Host().recvs.load() << " messages delivered";
    std::printf("[figures] Stop inside the %s under load: returned in %.1f ms\n", c.name, stopMs.load());
    ExpectQuietAndClosed(fleet);
    // Destroying the object waits for the library's own end of the thread
    // that called Stop; it must not hang.
    const auto t0 = Clock::now();
    server_.reset();
    EXPECT_LT(Millis(Clock::now() - t0), 5000.0);
    Host().Reset();
  }
}

// ---- host processes --------------------------------------------------------

// Frames received per client, for the helper tests.
struct Inbox {
  std::mutex mutex;
  std::vector<std::vector<std::string>> frames;
  void Add(int i, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex);
    if (frames.size() <= static_cast<std::size_t>(i)) frames.resize(static_cast<std::size_t>(i) + 1);
    frames[static_cast<std::size_t>(i)].push_back(body);
  }
  // The first frame of client i that starts with `prefix`, waiting up to
  // `limit`; empty when none came.
  std::string WaitFor(int i, const std::string& prefix, Clock::duration limit) {
    std::string found;
    WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          if (frames.size() <= static_cast<std::size_t>(i)) return false;
          for (const std::string& f : frames[static_cast<std::size_t>(i)])
            if (f.compare(0, prefix.size(), prefix) == 0) {
              found = f;
              return true;
            }
          return false;
        },
        limit, 1ms);
    return found;
  }
  std::size_t Count(int i) {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size() <= static_cast<std::size_t>(i) ? 0 : frames[static_cast<std::size_t>(i)].size();
  }
};

TEST(HostProcess, ReturningFromMainWithoutStopWhileBusyEndsCleanlyWithTheLogWritten) {
  for (const char* mode : {"exit-leak", "exit-global"}) {
    SCOPED_TRACE(mode);
    const unsigned short port = FreePort();
    const std::string token = UniqueToken();
    Child child({HelperPath("reliability_host"), mode, std::to_string(port), token});
    ASSERT_TRUE(child.Started());
    Inbox inbox;
    Fleet fleet([&](int i, const std::string& body) { inbox.Add(i, body); });
    const int control = ConnectWhenListening(fleet, ClientIp(0, 8), port);
    ASSERT_GE(control, 0) << "the host never listened";
    // Busy: twenty clients keep sending while the host leaves main.
    std::vector<std::string> ips;
    for (int i = 1; i <= 20; ++i) ips.push_back(ClientIp(i, 8));
    fleet.Connect(ips, port);
    std::string burst;
    for (int k = 0; k < 2000; ++k) burst += Frame("busy " + std::to_string(k));
    for (int i = control + 1; i < fleet.Size(); ++i) fleet.Send(i, burst);
    fleet.Send(control, Frame("hello " + token));
    ASSERT_EQ(inbox.WaitFor(control, "hello ", 20s), "hello " + token);
    const auto t0 = Clock::now();
    fleet.Send(control, Frame("exit"));
    int code = -1;
    const bool ended = child.Wait(30s, &code);
    const double exitMs = Millis(Clock::now() - t0);
    std::size_t busyEchoes = 0;
    for (int i = control + 1; i < fleet.Size(); ++i) busyEchoes += inbox.Count(i);
    std::printf("[figures] %s: host returned from main while busy (%zu echoes so far) and ended in %.0f ms, code %d\n",
                mode, busyEchoes, exitMs, code);
    ASSERT_TRUE(ended) << "the host hung at exit and was killed";
    EXPECT_EQ(code, 0) << "the host crashed at exit";
    // The last line the host queued before returning is in the file, after
    // the first one.
    const std::vector<std::string> lines = LogLines();
    const std::string ip = ClientIp(0, 8);
    const std::string hello = "IP:" + ip + ", Send:" + std::to_string(6 + token.size()) + ",hello " + token;
    const std::string bye = "IP:" + ip + ", Send:" + std::to_string(4 + token.size()) + ",bye " + token;
    const auto helloAt = std::find(lines.begin(), lines.end(), hello);
    const auto byeAt = std::find(lines.begin(), lines.end(), bye);
#if defined(_WIN32)
    // At process exit Windows ends the logging worker before the library's
    // teardown, and lines it had not written yet are lost when it was ended
    // inside a write (see log_exit_test); with thousands of busy lines
    // queued that is the rule. Report it rather than fail.
    std::printf("[figures] %s: first line %s, last line %s in the log after the exit (Windows)\n", mode,
                helloAt == lines.end() ? "lost" : "written", byeAt == lines.end() ? "lost" : "written");
#else
    EXPECT_NE(helloAt, lines.end()) << hello;
    EXPECT_NE(byeAt, lines.end()) << bye;
    EXPECT_LT(helloAt - lines.begin(), byeAt - lines.begin());
#endif
  }
}

TEST(HostProcess, AcceptingResumesWithinASecondAfterDescriptorsRunOutWithoutSpinning) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no per-process descriptor limit to exhaust";
#else
  const unsigned short port = FreePort();
  Child child({HelperPath("reliability_host"), "drought", std::to_string(port), UniqueToken()});
  ASSERT_TRUE(child.Started());
  Inbox inbox;
  std::mutex timesMutex;
  Clock::time_point probeEchoAt{};
  int probe = -1;
  Fleet fleet([&](int i, const std::string& body) {
    if (i == probe && body == "probe") {
      std::lock_guard<std::mutex> lock(timesMutex);
      probeEchoAt = Clock::now();
    }
    inbox.Add(i, body);
  });
  const int control = ConnectWhenListening(fleet, ClientIp(0, 9), port);
  ASSERT_GE(control, 0) << "the host never listened";
  fleet.Send(control, Frame("ping"));
  ASSERT_EQ(inbox.WaitFor(control, "ping", 10s), "ping");
  fleet.Send(control, Frame("fill"));
  ASSERT_EQ(inbox.WaitFor(control, "full", 10s), "full");

  // The probe's handshake completes in the backlog; the host cannot accept
  // it while it has no descriptor left.
  probe = fleet.Size();
  ASSERT_EQ(fleet.Connect({ClientIp(1, 9)}, port), 1);
  fleet.Send(probe, Frame("probe"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(inbox.Count(probe), 0u) << "served although no descriptor was free";

  const auto freedAt = Clock::now();
  fleet.Send(control, Frame("free"));
  const std::string freed = inbox.WaitFor(control, "freed ", 10s);
  ASSERT_FALSE(freed.empty());
  const bool served = !inbox.WaitFor(probe, "probe", 5s).empty();
  double cpu = -1, wall = -1;
  std::sscanf(freed.c_str(), "freed %lf %lf", &cpu, &wall);
  double resumeMs = -1;
  {
    std::lock_guard<std::mutex> lock(timesMutex);
    if (served) resumeMs = Millis(probeEchoAt - freedAt);
  }
  std::printf(
      "[figures] descriptors used up for %.2f s: host used %.4f s CPU (%.2f %% of one core); "
      "probe served %.0f ms after they were freed\n",
      wall, cpu, 100.0 * cpu / wall, resumeMs);
  EXPECT_TRUE(served) << "accepting never resumed";
  EXPECT_GE(resumeMs, 0.0);
  EXPECT_LT(resumeMs, 1000.0);
  EXPECT_GE(wall, 0.9);
  EXPECT_LT(cpu, 0.1 * wall) << "the host spun while it could not accept";

  fleet.Send(control, Frame("quit"));
  int code = -1;
  ASSERT_TRUE(child.Wait(20s, &code)) << "the host hung";
  EXPECT_EQ(code, 0);
#endif
}

}  // namespace

// Silent connections fill the descriptors of a host whose limit is 256:
// the server closes the ones idle longest, each with its log line, so that
// clients that talk are served throughout; none of those is chosen.
TEST(HostProcess, SilentClientsAreReclaimedWhenDescriptorsRunShort) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no per-process descriptor limit to run short of, and its socket supply cannot be "
                  "exhausted by a test";
#else
  const unsigned short port = FreePort();
  Child child({HelperPath("reliability_host"), "scarce", std::to_string(port), UniqueToken()});
  ASSERT_TRUE(child.Started());
  Inbox inbox;
  Fleet fleet([&](int i, const std::string& body) { inbox.Add(i, body); });
  const int first = ConnectWhenListening(fleet, ClientIp(0, 11), port);
  ASSERT_GE(first, 0) << "the host never listened";

  constexpr int kSilent = 300;
  constexpr int kTalking = 5;
  constexpr int kMessages = 5;
  std::vector<std::string> silent;
  for (int i = 1; i <= kSilent; ++i) silent.push_back(ClientIp(i, 11));
  fleet.Connect(silent, port);
  std::vector<std::string> talking;
  for (int i = 0; i < kTalking; ++i) talking.push_back(ClientIp(kSilent + 1 + i, 11));
  const int talkingFrom = fleet.Size();
  ASSERT_EQ(fleet.Connect(talking, port), kTalking);
  int echoes = 0;
  for (int k = 0; k < kMessages; ++k) {
    for (int i = talkingFrom; i < talkingFrom + kTalking; ++i) {
      const std::string body = "echo " + std::to_string(k);
      fleet.Send(i, Frame(body));
      if (inbox.WaitFor(i, body, 30s) == body) ++echoes;
    }
  }
  const int asker = fleet.Size();
  ASSERT_EQ(fleet.Connect({ClientIp(kSilent + kTalking + 1, 11)}, port), 1);
  fleet.Send(asker, Frame("stats"));
  const std::string stats = inbox.WaitFor(asker, "clients ", 30s);
  unsigned long long clients = 0, reclaimed = 0;
  std::sscanf(stats.c_str(), "clients %llu reclaimed %llu", &clients, &reclaimed);
  fleet.Send(asker, Frame("quit"));
  int code = -1;
  ASSERT_TRUE(child.Wait(30s, &code)) << "the host hung";
  EXPECT_EQ(code, 0);

  long reclaimedLines = 0, talkingReclaimed = 0;
  for (const std::string& line : LogLines()) {
    if (line.compare(0, 10, "Reclaimed:") != 0) continue;
    const std::string ip = line.substr(10, line.find(',') - 10);
    if (std::find(silent.begin(), silent.end(), ip) != silent.end() || ip == ClientIp(0, 11)) {
      if (line.find(" s, descriptors short") != std::string::npos) ++reclaimedLines;
    }
    if (std::find(talking.begin(), talking.end(), ip) != talking.end()) ++talkingReclaimed;
  }
  std::printf("[figures] limit 256, %d silent clients: %d of %d echoes, %llu reclaimed (%ld lines), %llu registered\n",
              kSilent, echoes, kTalking * kMessages, reclaimed, reclaimedLines, clients);
  EXPECT_EQ(echoes, kTalking * kMessages) << "clients that talk were not served";
  EXPECT_EQ(talkingReclaimed, 0) << "a client that talks was reclaimed";
  EXPECT_GE(reclaimed, static_cast<unsigned long long>(kSilent - 256 + kTalking)) << "too few were reclaimed";
  EXPECT_GE(reclaimedLines, static_cast<long>(reclaimed)) << "a reclaimed client had no log line";
  EXPECT_LT(clients, 256u);
#endif
}
