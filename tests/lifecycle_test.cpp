// The server's life at its edges, through the public interface: hosts that
// delete the server inside a callback, exit() inside one, race Stop against
// Stop, stop under a connection storm, stop inside a callback and return
// from main, stop from the connect callback of a client that waited at
// Start, or keep the server in a plugin module; each host runs as a child
// process (lifecycle_host, lifecycle_plugin_host) and must end promptly and
// cleanly. Then, in process: replies queued for a client that half-closes,
// and the listening socket's address use.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"

using namespace reliability;

namespace {

// A host that has not ended this long after it was told to is killed and
// counts as hung. Process start-up under an emulator takes a while.
constexpr auto kHostLimit = 60s;

// Whether the library knows when it runs inside the system loader (the
// loader lock held): on Windows only.
#if defined(_WIN32)
constexpr bool kInsideLoaderKnown = true;
#else
constexpr bool kInsideLoaderKnown = false;
#endif

// Clients that connect and reset, from `threads` threads, until `stop` is
// set or 10 s have passed.
class Storm {
 public:
  Storm(unsigned short port, int block, int threads = 4) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, block, t, threads] {
        asio::io_context io;
        const auto deadline = Clock::now() + 10s;
        for (int i = t; !stop_.load() && Clock::now() < deadline; i += threads) {
          asio::ip::tcp::socket s(io);
          asio::error_code ec;
          s.open(asio::ip::tcp::v4(), ec);
          if (!ec) s.bind({asio::ip::make_address_v4(ClientIp(i % 500, block)), 0}, ec);
          if (!ec) s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
          if (!ec) {
            ++connects_;
            s.set_option(asio::socket_base::linger(true, 0), ec);
          } else {
            std::this_thread::sleep_for(1ms);  // refused: the server has gone
          }
        }
      });
    }
  }
  ~Storm() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long Connects() const { return connects_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0};
  std::vector<std::thread> threads_;
};

enum class Trigger { kConnect, kDisconnect, kMessage };

struct HostCase {
  const char* mode;
  Trigger trigger;
  bool storm;  // clients connect and reset around the action
};

const HostCase kHostCases[] = {
    {"delete-conn", Trigger::kConnect, false},     {"delete-disconn", Trigger::kDisconnect, false},
    {"delete-recv", Trigger::kMessage, false},     {"exit-conn", Trigger::kConnect, false},
    {"exit-disconn", Trigger::kDisconnect, false}, {"exit-recv", Trigger::kMessage, false},
    {"stop-race", Trigger::kMessage, false},       {"storm-recv", Trigger::kMessage, true},
    {"storm-host", Trigger::kMessage, true},
};

// Each mode of lifecycle_host (see there), with busy clients sending while
// the host acts: the host ends with code 0 within the limit, and every
// client sees its connection closed.
TEST(HostProcess, EachEndsPromptlyAndCleanly) {
  int block = 0;
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(c.mode);
    block = (block + 2) % 28;
    const unsigned short port = FreePort();
    const std::string trigger = ClientIp(0, block + 1);
    Child child({HelperPath("lifecycle_host"), c.mode, std::to_string(port), trigger});
    ASSERT_TRUE(child.Started());
    Fleet fleet;
    const int control = ConnectWhenListening(fleet, ClientIp(0, block), port);
    ASSERT_GE(control, 0) << "the host never listened";
    std::vector<std::string> busy;
    for (int i = 1; i <= 20; ++i) busy.push_back(ClientIp(i, block));
    ASSERT_EQ(fleet.Connect(busy, port), 20);
    std::string burst;
    for (int k = 0; k < 2000; ++k) burst += Frame("busy " + std::to_string(k));
    for (int i = control + 1; i < fleet.Size(); ++i) fleet.Send(i, burst);

    std::unique_ptr<Storm> storm;
    if (c.storm) {
      storm = std::make_unique<Storm>(port, block + 1);
      std::this_thread::sleep_for(200ms);
    }
    Fleet triggerFleet;
    const auto t0 = Clock::now();
    if (c.trigger == Trigger::kMessage) {
      fleet.Send(control, Frame("act"));
    } else {
      ASSERT_EQ(triggerFleet.Connect({trigger}, port), 1);
      if (c.trigger == Trigger::kDisconnect) {
        std::this_thread::sleep_for(300ms);  // registered by then
        triggerFleet.ResetAll();
      }
    }
    int code = -1;
    const bool ended = child.Wait(kHostLimit, &code);
    const double ms = Millis(Clock::now() - t0);
    storm.reset();
    std::printf("[figures] %s: host ended %.0f ms after the trigger, code %d\n", c.mode, ms, code);
    ASSERT_TRUE(ended) << "the host hung and was killed";
    EXPECT_EQ(code, 0) << "see the exit codes in lifecycle_host.cpp";
    // Generous: under Wine on two cores a client whose write the ended
    // host held back can take seconds to hear of the reset.
    const bool allClosed = WaitUntil([&] { return fleet.Closed() == 21; }, 30s);
#if defined(_WIN32)
    // When a host calls exit() its sockets are the system's to close. The
    // emulator's server now and then keeps one of them open after the
    // process has gone (seen with ss: established, held by the wineserver
    // alone), which no code of the host can change.
    const int mayStayOpen = std::string(c.mode).compare(0, 5, "exit-") == 0 ? 1 : 0;
#else
    const int mayStayOpen = 0;
#endif
    if (!allClosed && fleet.Closed() >= 21 - mayStayOpen) {
      std::printf("[figures] %s: %d of 21 clients saw the close; the emulator kept the other open\n", c.mode,
                  fleet.Closed());
    } else {
      EXPECT_TRUE(allClosed) << fleet.Closed() << " of 21 clients saw the close";
    }
  }
}

// Under Wine such a host used to hang at exit about one time in four.
TEST(HostProcess, StopInsideACallbackThenReturnFromMainEndsEveryTime) {
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const unsigned short port = FreePort();
    Child child({HelperPath("lifecycle_host"), "stop-then-return", std::to_string(port)});
    ASSERT_TRUE(child.Started());
    Fleet fleet;
    const int control = ConnectWhenListening(fleet, ClientIp(run, 29), port);
    ASSERT_GE(control, 0) << "the host never listened";
    fleet.Send(control, Frame("act"));
    int code = -1;
    ASSERT_TRUE(child.Wait(kHostLimit, &code)) << "the host hung at exit";
    EXPECT_EQ(code, 0);
  }
}

// The connect callback of a client that waited in the backlog runs as soon
// as the library's threads do; Stop from there must find them all known.
// Under ThreadSanitizer the host fails with a report.
TEST(HostProcess, StopFromTheConnectCallbackOfAClientWaitingAtStart) {
  Child child({HelperPath("lifecycle_host"), "backlog", "0"});
  ASSERT_TRUE(child.Started());
  int code = -1;
  ASSERT_TRUE(child.Wait(2 * kHostLimit, &code)) << "the host hung";
  EXPECT_EQ(code, 0) << "see the exit codes in lifecycle_host.cpp";
}

// A plugin module with a CNetServer at namespace scope: it loads, serves,
// and then unloads without Stop, unloads after Stop, or stays loaded while
// the process exits.
TEST(HostProcess, PluginWithAStaticServerLoadsServesUnloadsAndExits) {
  const std::string plugin = PluginPath("lifecycle_plugin");
  int n = 0;
  for (const char* mode : {"unload", "stop-unload", "exit"}) {
    SCOPED_TRACE(mode);
    const unsigned short port = FreePort();
    Child child({HelperPath("lifecycle_plugin_host"), plugin, std::to_string(port), mode});
    ASSERT_TRUE(child.Started());
    Fleet fleet;
    const int control = ConnectWhenListening(fleet, ClientIp(n++, 30), port);
    ASSERT_GE(control, 0) << "the plugin's server never listened";
    fleet.Send(control, Frame("ping"));
    int code = -1;
    const auto t0 = Clock::now();
    const bool ended = child.Wait(kHostLimit, &code);
    std::printf("[figures] plugin %s: host ended %.0f ms after the message, code %d\n", mode, Millis(Clock::now() - t0),
                code);
    ASSERT_TRUE(ended) << "the host hung and was killed";
    EXPECT_EQ(code, 0) << "see the exit codes in lifecycle_plugin_host.cpp";
  }
}

// The plugin loaded, serving a client and unloaded without Stop, 30 times
// (lifecycle_plugin_host's "cycles"): no thread or handle of a server is
// left behind.
TEST(HostProcess, PluginUnloadedWithoutStopAgainAndAgainLeavesNothingRunning) {
  const std::string plugin = PluginPath("lifecycle_plugin");
  Child child({HelperPath("lifecycle_plugin_host"), plugin, "0", "cycles"});
  ASSERT_TRUE(child.Started());
  int code = -1;
  ASSERT_TRUE(child.Wait(2 * kHostLimit, &code)) << "the host hung and was killed";
  EXPECT_EQ(code, 0) << "see the exit codes in lifecycle_plugin_host.cpp";
}

// The plugin unloaded without Stop while its receive callback is in
// progress: the unload waits for the callback (its code is in the plugin),
// and on Windows, where the stop runs inside the system loader, a wait over
// about a second is told on stderr and in the log (the server, the
// callback, the loader lock), and again when it ends; the host lets the
// callback return only once the report is in the log. Linux: dlclose holds
// the dynamic loader's lock as well, but the library cannot tell that it
// runs there, so only the wait and the unload's end are checked.
TEST(HostProcess, PluginUnloadedDuringACallbackReportsTheWaitInsideTheLoader) {
  const std::string plugin = PluginPath("lifecycle_plugin");
  const std::filesystem::path dir = std::filesystem::u8path(ExeDir()) / "lifecycle_unload_held_log";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const std::filesystem::path errors = dir / "stderr.txt";
  std::filesystem::create_directories(dir, ec);
  const unsigned short port = FreePort();
  testing_support::SetEnv("NETSERVER_LOG_DIR", dir.u8string().c_str());
  testing_support::ChildOptions options;
  options.errors = errors;
  const std::filesystem::path logFile = dir / ("agent_" + testing_support::Today()) / "netcommlog.log";
  Child child({HelperPath("lifecycle_plugin_host"), plugin, std::to_string(port), "unload-held", logFile.u8string()},
              options);
  testing_support::SetEnv("NETSERVER_LOG_DIR", nullptr);
  ASSERT_TRUE(child.Started());
  Fleet fleet;
  const int control = ConnectWhenListening(fleet, ClientIp(0, 31), port);
  ASSERT_GE(control, 0) << "the plugin's server never listened";
  fleet.Send(control, Frame("hold"));
  int code = -1;
  const bool ended = child.Wait(kHostLimit, &code);
  ASSERT_TRUE(ended) << "the host hung and was killed";
  EXPECT_EQ(code, 0) << "see the exit codes in lifecycle_plugin_host.cpp";
  if (kInsideLoaderKnown) {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    const std::string waiting = "Unload wait:" + server +
                                ", stopped inside the system loader, which holds the loader lock, has waited 1.0 s "
                                "for its received callback in progress to return";
    const std::string returned = "Unload wait:" + server + ", the callbacks returned after ";
    const std::string text = ReadFile(errors);
    EXPECT_NE(text.find("NetServer: " + waiting), std::string::npos) << text;
    EXPECT_NE(text.find("NetServer: " + returned), std::string::npos) << text;
    const std::string log = ReadFile(logFile);
    EXPECT_NE(log.find(waiting), std::string::npos) << log;
    EXPECT_NE(log.find(returned), std::string::npos) << log;
    EXPECT_LT(text.find(waiting), text.find(returned)) << text;
  }
  std::filesystem::remove_all(dir, ec);
}

// ---- in process ---------------------------------------------------------

// A blocking client from its own address with a small receive window, so
// that replies pile up in the server's send queue.
struct BlockingClient {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  Unframer unframer;

  BlockingClient(const std::string& ip, unsigned short port) { ConnectFrom(socket, ip, port, 64 * 1024); }

  // Reads frames until the server closes the connection or `limit` passes;
  // true when it closed.
  bool ReadUntilClosed(std::vector<std::string>& frames, Clock::duration limit) {
    return ReadFramesUntilClosed(socket, unframer, frames, limit);
  }
};

using HalfClose = HostServerTest;

constexpr int kQueuedReplies = 1000;

// On "burst" the host queues kQueuedReplies numbered replies of 8 KiB.
void QueueRepliesOnBurst(std::atomic<int>& queued) {
  Host().echo = false;
  Host().onRecv = [&queued](const std::string& ip, const char* data, int len) {
    if (std::string(data, static_cast<std::size_t>(len)) != "burst") return;
    int ok = 0;
    for (int i = 0; i < kQueuedReplies; ++i) {
      std::string reply = std::to_string(i) + ":";
      reply.resize(8192, static_cast<char>('a' + i % 26));
      if (Host().server.load()->Write(ip, reply.data(), static_cast<int>(reply.size())) == 0) ++ok;
    }
    queued = ok;
  };
}

// Unused where the half-close count is only reported (under Wine).
[[maybe_unused]] bool NumberedInOrder(const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::string expected = std::to_string(i) + ":";
    expected.resize(8192, static_cast<char>('a' + i % 26));
    if (frames[i] != expected) return false;
  }
  return true;
}

TEST_F(HalfClose, RepliesQueuedBeforeTheClientsEndOfFileAllArrive) {
  std::atomic<int> queued{-1};
  QueueRepliesOnBurst(queued);
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);
  BlockingClient client(ClientIp(0, 31), port_);
  asio::write(client.socket, asio::buffer(Frame("burst")));
  ASSERT_TRUE(WaitUntil([&] { return queued.load() >= 0; }, 10s));
  ASSERT_EQ(queued.load(), kQueuedReplies);
  client.socket.shutdown(asio::ip::tcp::socket::shutdown_send);

  std::vector<std::string> frames;
  EXPECT_TRUE(client.ReadUntilClosed(frames, 30s)) << "the server never closed the connection";
#if defined(_WIN32)
  // Under Wine a socket whose overlapped receive has completed with the end
  // of file loses some of the bytes that it sends afterwards, and reports
  // them as sent (a plain asio program shows it too): what arrives is
  // reported, not checked.
  std::printf("[figures] half-close: %zu of %d queued replies arrived (Windows)\n", frames.size(), kQueuedReplies);
#else
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(kQueuedReplies));
  EXPECT_TRUE(NumberedInOrder(frames)) << "replies cut or out of order";
#endif
  // Reported and unregistered at the end of file, as any ended client.
  EXPECT_TRUE(WaitUntil([] { return Host().disconns.load() == 1; }, 5s));
  EXPECT_EQ(server_->Write(ClientIp(0, 31), "late", 4), -1);
}

// The replies wait a few seconds at most: a client that half-closes and
// then reads nothing is closed all the same.
TEST_F(HalfClose, AClientThatStopsReadingIsClosedAfterAFewSeconds) {
  std::atomic<int> queued{-1};
  QueueRepliesOnBurst(queued);
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);
  BlockingClient client(ClientIp(1, 31), port_);
  asio::write(client.socket, asio::buffer(Frame("burst")));
  ASSERT_TRUE(WaitUntil([&] { return queued.load() >= 0; }, 10s));
  ASSERT_EQ(queued.load(), kQueuedReplies);
  client.socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::this_thread::sleep_for(8s);

  std::vector<std::string> frames;
  EXPECT_TRUE(client.ReadUntilClosed(frames, 5s)) << "the connection was still open 8 s after the half-close";
  EXPECT_LT(frames.size(), static_cast<std::size_t>(kQueuedReplies));
#if !defined(_WIN32)
  EXPECT_TRUE(NumberedInOrder(frames));  // see above for Windows
#endif
}

// The listening socket is the port's only owner: no other socket can bind
// it while the server runs (on Windows address reuse would let one), and a
// new server can take it once the first one has stopped, also with its
// clients' connections just closed.
using Listener = HostServerTest;

TEST_F(Listener, PortIsExclusiveAndFreeAgainAfterStop) {
  server_ = StartHostServer(port_);
  ASSERT_NE(server_, nullptr);
  {
    asio::io_context io;
    asio::ip::tcp::acceptor intruder(io);
    intruder.open(asio::ip::tcp::v4());
    intruder.set_option(asio::socket_base::reuse_address(true));
    asio::error_code ec;
    intruder.bind({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    EXPECT_TRUE(ec) << "another socket could bind the listening address and port";
  }
  Fleet fleet;
  ASSERT_EQ(fleet.Connect({ClientIp(2, 31), ClientIp(3, 31)}, port_), 2);
  ASSERT_TRUE(WaitUntil([] { return Host().conns.load() == 2; }, 10s));
  server_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return fleet.Closed() == 2; }, 10s));
  CNetServer again("127.0.0.1", port_);
  again.SetConnFunc(HostConn);
  again.SetDisConnFunc(HostDisConn);
  again.SetRecvFunc(HostRecv);
  EXPECT_EQ(again.Start(), 0) << "the port could not be taken again after Stop";
  again.Stop();
}

}  // namespace
