// The client cap and the idle and frame timeouts, through the public
// interface with real sockets: which clients a timeout closes and when,
// that each one closed is reported and logged with its reason, that a
// client that keeps talking (or that the server itself holds back) is left
// alone, that a connection beyond the cap is closed at once and never
// reported, and that the defaults from the environment apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"
#include "support/ChildProcess.h"
#include "support/Paths.h"
#include "support/TestClient.h"

using namespace reliability;
using testing_support::TestClient;

namespace {

constexpr auto kTimeout = 1s;  // the timeouts the servers here are given
constexpr auto kLate = 2s;     // how long after its timeout a client may still be open

// The host's events by client address, with the time of each disconnect.
class Events {
 public:
  void Conn(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_.insert(ip);
  }
  void DisConn(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnected_.emplace(ip, Clock::now());
  }
  void Recv(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_[ip];
  }
  bool Connected(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_.count(ip) != 0;
  }
  bool Disconnected(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_.count(ip) != 0;
  }
  Clock::time_point DisconnectedAt(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = disconnected_.find(ip);
    return it != disconnected_.end() ? it->second : Clock::time_point();
  }
  long Received(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_[ip];
  }
  std::set<std::string> ConnectedIps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }
  std::set<std::string> DisconnectedIps() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> ips;
    for (const auto& entry : disconnected_) ips.insert(entry.first);
    return ips;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> connected_;
  std::map<std::string, Clock::time_point> disconnected_;
  std::map<std::string, long> received_;
};

// Log lines written since the test began.
class LogSince {
 public:
  LogSince() : from_(LogLines().size()) {}
  std::vector<std::string> Lines() const {
    std::vector<std::string> all = LogLines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from_, all.size())), all.end());
  }

 private:
  const std::size_t from_;
};

// Position of the first line equal to `text` in `lines` at or after
// `from`; -1 when there is none.
long Find(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i] == text) return static_cast<long>(i);
  return -1;
}

class Limits : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    Host().echo = false;
    Host().onConn = [this](const std::string& ip) { events_.Conn(ip); };
    Host().onDisConn = [this](const std::string& ip) { events_.DisConn(ip); };
    Host().onRecv = [this](const std::string& ip, const char*, int) { events_.Recv(ip); };
  }
  void TearDown() override {
    StopAll();
    servers_.clear();
    HostServerTest::TearDown();
  }

  // Before the test's own hooks go out of scope.
  void StopAll() {
    for (auto& server : servers_) server->Stop();
  }

  // A started server on a free port with the host callbacks and the given
  // settings; null when it could not be started (the test then fails).
  CNetServer* StartWith(const std::vector<std::pair<int, long long>>& options, unsigned short& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = FreePort();
      auto server = std::make_unique<CNetServer>("127.0.0.1", port);
      for (const auto& option : options) {
        EXPECT_EQ(server->SetOption(option.first, option.second), 0) << server->LastError();
      }
      server->SetConnFunc(HostConn);
      server->SetDisConnFunc(HostDisConn);
      server->SetRecvFunc(HostRecv);
      if (server->Start() == 0) {
        servers_.push_back(std::move(server));
        return servers_.back().get();
      }
    }
    ADD_FAILURE() << "no server could be started";
    return nullptr;
  }

  Events events_;
  std::vector<std::unique_ptr<CNetServer>> servers_;
};

// ---------------------------------------------------------------------------

// What one client does: `first` once connected, then `stream` over and
// over, `piece` bytes every 300 ms; and which timeout is to close it.
struct Script {
  const char* name;
  std::string first;
  std::string stream;
  std::size_t piece;
  bool closedByIdle;
  bool closedByFrame;
};

// Runs a script on a thread of its own and watches for the server's close,
// until Stop (at most a minute). Every time is taken before the act it
// stands for, so the server's own stamp of it is never earlier.
class ScriptedClient {
 public:
  ScriptedClient(const std::string& ip, unsigned short port, Script script)
      : ip_(ip), client_(ip), script_(std::move(script)) {
    lastByteAt_ = Clock::now();
    client_.Connect(port);
    client_.Socket().non_blocking(true);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedClient() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  const std::string& Ip() const { return ip_; }
  const Script& Plan() const { return script_; }
  bool Closed() const { return closed_.load(); }
  // Once Closed: from the last byte sent (or the connect), and from the
  // first byte of the frame left incomplete, to the close.
  Clock::duration IdleAtClose() const { return closedAt_ - lastByteAt_; }
  Clock::duration FrameAtClose() const { return closedAt_ - frameBegunAt_; }
  int Pieces() const { return pieces_.load(); }

 private:
  void Run() {
    const auto deadline = Clock::now() + 60s;
    if (!script_.first.empty()) {
      const auto at = Clock::now();
      if (!Send(script_.first)) return;
      lastByteAt_ = frameBegunAt_ = at;  // every script's first bytes leave a frame incomplete
    }
    std::size_t offset = 0;
    auto next = Clock::now();
    while (!stop_.load() && Clock::now() < deadline) {
      if (SawClose()) {
        closedAt_ = Clock::now();
        closed_ = true;
        return;
      }
      if (!script_.stream.empty() && Clock::now() >= next) {
        const auto at = Clock::now();
        if (offset == 0) frameBegunAt_ = at;
        if (!Send(script_.stream.substr(offset, script_.piece))) continue;  // the read shows the close
        lastByteAt_ = at;
        ++pieces_;
        offset = (offset + script_.piece) % script_.stream.size();
        next += 300ms;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  bool Send(const std::string& bytes) {
    asio::error_code ec;
    const std::size_t n = client_.Socket().write_some(asio::buffer(bytes), ec);
    return !ec && n == bytes.size();
  }

  bool SawClose() {
    char buffer[256];
    asio::error_code ec;
    client_.Socket().read_some(asio::buffer(buffer), ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }

  const std::string ip_;
  TestClient client_;
  const Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Written by the thread before closed_ is set.
  Clock::time_point lastByteAt_, frameBegunAt_, closedAt_;
  std::atomic<bool> closed_{false};
  std::atomic<int> pieces_{0};
};

TEST_F(Limits, TimeoutsCloseSilentAndStuckClientsAndLeaveTalkingOnesAlone) {
  const std::string header100 = Frame(std::string(100, 'h'));
  const std::vector<Script> scripts = {
      {"silent", "", "", 0, true, false},
      {"partial header", header100.substr(0, 2), "", 0, true, true},
      {"half body", header100.substr(0, 54), "", 0, true, true},
      {"talking (a message every 300 ms)", "", Frame("ping"), Frame("ping").size(), false, false},
      {"trickling (one byte every 300 ms)", "", Frame(std::string(20, 't')), 1, false, true},
  };
  const struct {
    const char* name;
    int option;
    bool byIdle;
    const char* reason;
  } settings[] = {
      {"idle", NETSERVER_OPTION_IDLE_TIMEOUT, true, ", idle 1 s"},
      {"frame", NETSERVER_OPTION_FRAME_TIMEOUT, false, ", frame 1 s"},
  };
  const LogSince log;
  // Both servers at once, each with a client of every script.
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  std::vector<int> settingOf;
  for (int s = 0; s < 2; ++s) {
    unsigned short port = 0;
    ASSERT_NE(StartWith({{settings[s].option, 1}}, port), nullptr);
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      clients.push_back(std::make_unique<ScriptedClient>(ClientIp(static_cast<int>(i), 20 + s), port, scripts[i]));
      settingOf.push_back(s);
    }
  }
  // The clients are watched for their timeout and the time a close may
  // take after it, and a second more. The ones still open go on with
  // their scripts until the end of the checks.
  std::this_thread::sleep_for(kTimeout + kLate + 1s);

  std::vector<std::string> closedIps;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    const ScriptedClient& c = *clients[k];
    const auto& setting = settings[settingOf[k]];
    const bool expectClosed = setting.byIdle ? c.Plan().closedByIdle : c.Plan().closedByFrame;
    const bool closed = c.Closed();
    const double waited = closed ? Seconds(setting.byIdle ? c.IdleAtClose() : c.FrameAtClose()) : 0.0;
    SCOPED_TRACE(std::string(setting.name) + " timeout, " + c.Plan().name);
    std::printf("[figures] %s timeout of 1 s, %s client: %s\n", setting.name, c.Plan().name,
                closed ? ("closed after " + std::to_string(waited) + " s").c_str() : "open");
    EXPECT_EQ(closed, expectClosed);
    EXPECT_TRUE(events_.Connected(c.Ip()));
    if (closed) {
      EXPECT_GE(waited, Seconds(kTimeout)) << "closed before its timeout";
      EXPECT_LE(waited, Seconds(kTimeout + kLate));
      closedIps.push_back(c.Ip());
    } else {
      EXPECT_FALSE(events_.Disconnected(c.Ip()));
      EXPECT_EQ(servers_[static_cast<std::size_t>(settingOf[k])]->Write(c.Ip(), "still there", 11), 0);
    }
  }
  // Each closed client is reported, and the log gives the reason before
  // the disconnect.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& ip : closedIps)
          if (!events_.Disconnected(ip)) return false;
        return true;
      },
      5s));
  const auto logged = [&](const std::vector<std::string>& lines) {
    for (const std::string& ip : closedIps)
      if (Find(lines, "DisConn:" + ip) < 0) return false;
    return true;
  };
  std::vector<std::string> lines;
  WaitUntil(
      [&] {
        lines = log.Lines();
        return logged(lines);
      },
      10s, 100ms);
  for (std::size_t k = 0; k < clients.size(); ++k) {
    const ScriptedClient& c = *clients[k];
    const std::string reason = "Timeout:" + c.Ip() + settings[settingOf[k]].reason;
    SCOPED_TRACE(reason);
    const long at = Find(lines, reason);
    if (std::find(closedIps.begin(), closedIps.end(), c.Ip()) != closedIps.end()) {
      EXPECT_GE(at, 0) << "no reason logged";
      EXPECT_GT(Find(lines, "DisConn:" + c.Ip(), at < 0 ? 0 : static_cast<std::size_t>(at)), at);
    } else {
      EXPECT_LT(at, 0);
      EXPECT_LT(Find(lines, "DisConn:" + c.Ip()), 0);
    }
  }
  // Every message of the talking clients was delivered.
  for (auto& client : clients) client->Stop();
  for (const auto& client : clients) {
    const ScriptedClient& c = *client;
    if (c.Plan().stream.empty() || c.Plan().piece != c.Plan().stream.size()) continue;
    EXPECT_GE(c.Pieces(), 10);
    EXPECT_TRUE(WaitUntil([&] { return events_.Received(c.Ip()) == c.Pieces(); }, 5s))
        << events_.Received(c.Ip()) << " of " << c.Pieces() << " messages delivered";
  }
}

// A client whose messages wait for a slow host is held back by the server
// (the inbound bound): meanwhile it is not idle, whatever the timeout.
TEST_F(Limits, ClientHeldBackByTheServerIsNotIdle) {
  constexpr auto kHold = 3s;
  std::atomic<bool> holding{true};
  std::atomic<long> seen{0};
  Clock::time_point holdEnded{};
  Host().onRecv = [&](const std::string& ip, const char*, int) {
    events_.Recv(ip);
    if (seen++ == 0) {
      std::this_thread::sleep_for(kHold);  // the host is busy with the first message
      holdEnded = Clock::now();
      holding = false;
    }
  };
  unsigned short port = 0;
  ASSERT_NE(StartWith({{NETSERVER_OPTION_IDLE_TIMEOUT, 1}}, port), nullptr);
  const std::string ip = ClientIp(0, 22);
  TestClient client(ip, port);
  // More than the 1 MiB a client may have waiting: the server stops
  // reading it until the host has caught up.
  constexpr int kFrames = 200;
  std::string all;
  for (int i = 0; i < kFrames; ++i) all += Frame(std::string(8192, 'f'));
  client.SendRaw(all);
  const auto sentAt = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !holding.load(); }, kHold + 5s));
  ASSERT_TRUE(WaitUntil([&] { return events_.Disconnected(ip); }, kTimeout + kLate + 2s));
  const auto closedAfterHold = events_.DisconnectedAt(ip) - holdEnded;
  StopAll();
  std::printf("[figures] held back for %.1f s after its last byte, closed %.2f s after the host caught up\n",
              Seconds(holdEnded - sentAt), Seconds(closedAfterHold));
  EXPECT_EQ(events_.Received(ip), kFrames) << "every message is delivered before the idle close";
  EXPECT_GE(closedAfterHold, kTimeout - 50ms) << "the time held back counted as idle";
}

// ---------------------------------------------------------------------------

// Refusals counted in the new log lines: a line naming the address counts
// one, a line that counts the others counts them.
long RefusalsLogged(const std::vector<std::string>& lines, long* lineCount) {
  long refusals = 0;
  *lineCount = 0;
  for (const std::string& line : lines) {
    if (line.rfind("Refused: ", 0) == 0) {
      refusals += std::atol(line.c_str() + 9);
      ++*lineCount;
    } else if (line.rfind("Refused:", 0) == 0) {
      ++refusals;
      ++*lineCount;
    }
  }
  return refusals;
}

TEST_F(Limits, ClientsBeyondTheCapAreClosedAtOnceAndNeverReported) {
  constexpr int kCap = 3;
  constexpr int kBurst = 20;
  const LogSince log;
  unsigned short port = 0;
  CNetServer* server = StartWith({{NETSERVER_OPTION_MAX_CLIENTS, kCap}}, port);
  ASSERT_NE(server, nullptr);
  Host().server = server;
  Host().echo = true;
  const auto ip = [](int i) { return ClientIp(i, 23); };

  std::vector<std::unique_ptr<TestClient>> served;
  for (int i = 0; i < kCap; ++i) served.push_back(std::make_unique<TestClient>(ip(i), port));
  ASSERT_TRUE(WaitUntil([&] { return events_.ConnectedIps().size() == static_cast<std::size_t>(kCap); }, 10s));
  for (auto& client : served) {
    client->Send("hello");
    std::string reply;
    EXPECT_TRUE(client->Read(reply, 5s));
  }

  // One more: closed at once.
  TestClient extra(ip(kCap), port);
  const auto t0 = Clock::now();
  EXPECT_TRUE(extra.SeesClose(5s));
  const double closedIn = Seconds(Clock::now() - t0);
  EXPECT_LT(closedIn, 1.0);
  // A burst of them, from addresses of their own.
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(ip(10 + i));
  Fleet fleet;
  EXPECT_EQ(fleet.Connect(burst, port), kBurst);
  EXPECT_TRUE(WaitUntil([&] { return fleet.Closed() == kBurst; }, 5s)) << fleet.Closed() << " closed";

  // One served client leaves: a new one is served.
  served[0]->Close();
  ASSERT_TRUE(WaitUntil([&] { return events_.Disconnected(ip(0)); }, 5s));
  TestClient newcomer(ip(kCap + 1), port);
  ASSERT_TRUE(WaitUntil([&] { return events_.Connected(ip(kCap + 1)); }, 5s));
  newcomer.Send("hello");
  std::string reply;
  EXPECT_TRUE(newcomer.Read(reply, 5s));
  EXPECT_EQ(reply, "hello");

  // The refused ones were never reported, and the log tells of each, in
  // few lines.
  EXPECT_EQ(events_.ConnectedIps(), (std::set<std::string>{ip(0), ip(1), ip(2), ip(kCap + 1)}));
  EXPECT_EQ(events_.DisconnectedIps(), (std::set<std::string>{ip(0)}));
  long lineCount = 0;
  std::vector<std::string> lines;
  EXPECT_TRUE(WaitUntil(
      [&] {
        lines = log.Lines();
        return RefusalsLogged(lines, &lineCount) == 1 + kBurst;
      },
      10s, 100ms))
      << RefusalsLogged(lines, &lineCount) << " refusals logged";
  EXPECT_GE(Find(lines, "Refused:" + ip(kCap) + ", cap of 3 clients reached"), 0);
  EXPECT_LE(lineCount, 4) << "a burst of refusals takes a line or two a second";
  std::printf("[figures] cap of %d: the next client closed after %.3f s; %d more refused, told in %ld log lines\n",
              kCap, closedIn, kBurst, lineCount);
}

// ---------------------------------------------------------------------------

TEST_F(Limits, EnvironmentDefaultsApplyUnlessTheServerIsGivenItsOwn) {
  using testing_support::SetEnv;
  SetEnv("NETSERVER_IDLE_TIMEOUT", "1");
  SetEnv("NETSERVER_MAX_CLIENTS", "1");
  unsigned short defaultsPort = 0, ownPort = 0;
  CNetServer* defaults = StartWith({}, defaultsPort);
  CNetServer* own = StartWith({{NETSERVER_OPTION_IDLE_TIMEOUT, 0}, {NETSERVER_OPTION_MAX_CLIENTS, 0}}, ownPort);
  SetEnv("NETSERVER_IDLE_TIMEOUT", nullptr);
  SetEnv("NETSERVER_MAX_CLIENTS", nullptr);
  ASSERT_NE(defaults, nullptr);
  ASSERT_NE(own, nullptr);

  const auto t0 = Clock::now();
  TestClient first(ClientIp(0, 24), defaultsPort);
  ASSERT_TRUE(WaitUntil([&] { return events_.Connected(ClientIp(0, 24)); }, 5s));
  TestClient second(ClientIp(1, 24), defaultsPort);
  EXPECT_TRUE(second.SeesClose(5s)) << "the cap of the environment";
  TestClient ownFirst(ClientIp(0, 25), ownPort);
  TestClient ownSecond(ClientIp(1, 25), ownPort);
  EXPECT_TRUE(WaitUntil([&] { return events_.Connected(ClientIp(0, 25)) && events_.Connected(ClientIp(1, 25)); }, 5s));

  EXPECT_TRUE(first.SeesClose(kTimeout + kLate + 1s)) << "the idle timeout of the environment";
  const double closedAfter = Seconds(Clock::now() - t0);
  EXPECT_GE(closedAfter, Seconds(kTimeout));
  EXPECT_TRUE(WaitUntil([&] { return events_.Disconnected(ClientIp(0, 24)); }, 5s));
  EXPECT_FALSE(events_.Connected(ClientIp(1, 24)));
  std::this_thread::sleep_for(1s);  // past the timeout the server was not given
  EXPECT_EQ(own->Write(ClientIp(0, 25), "still there", 11), 0);
  EXPECT_EQ(own->Write(ClientIp(1, 25), "still there", 11), 0);
  EXPECT_FALSE(events_.Disconnected(ClientIp(0, 25)));
}

}  // namespace
