// Why each client ended, as the log file tells it: every end that is not
// the client's own close has one line naming the client and the reason
// right before its DisConn: line; the client's own close has none; at Stop,
// where no end is reported, the clients still open get a line each, up to
// a bound, then one count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "NetServer/NetServer.h"
#include "NetServer/NetServerC.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/LogFile.h"
#include "support/Paths.h"
#include "support/ProcessInfo.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TestClient;
using testing_support::WaitUntil;

constexpr const char* kFolder = "end_reasons_test_log";

std::filesystem::path LogRoot() { return std::filesystem::u8path(testing_support::ExeDir()) / kFolder; }

std::filesystem::path LogFile() { return LogRoot() / ("agent_" + testing_support::Today()) / "netcommlog.log"; }

// The log goes to a folder of its own, set before the first server, and
// removed at the end (where the system lets a file still open go).
class LogFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ignored;
    std::filesystem::remove_all(LogRoot(), ignored);
    const std::string dir = testing_support::ExeDir() + testing_support::kSeparator + kFolder;
    ASSERT_EQ(NetServer_SetLogDir(dir.c_str()), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(LogRoot(), ignored);
  }
};
const ::testing::Environment* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolder);

std::size_t LogSize() { return testing_support::FileSize(LogFile()); }

std::vector<std::string> LogSince(std::size_t offset) {
  return testing_support::Messages(testing_support::ReadFile(LogFile(), offset));
}

// Waits until `line` is among the lines logged since `offset`; returns
// those lines, or none when it never came.
std::vector<std::string> AwaitLine(std::size_t offset, const std::string& line) {
  std::vector<std::string> lines;
  const bool seen = WaitUntil(
      [&] {
        lines = LogSince(offset);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      20s, 20ms);
  EXPECT_TRUE(seen) << "not logged: " << line;
  return seen ? lines : std::vector<std::string>();
}

// The host: the ends it heard of, and the server it writes to.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> conns, disconns;

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    conns.clear();
    disconns.clear();
  }
  bool WaitConns(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return conns.size() >= n; });
  }
  bool WaitDisconn(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s,
                            [&] { return std::find(disconns.begin(), disconns.end(), name) != disconns.end(); });
  }
};
Host host;

void NETSERVER_STDCALL OnConn(const std::string& name) {
  std::lock_guard<std::mutex> lock(host.mutex);
  host.conns.push_back(name);
  host.changed.notify_all();
}
void NETSERVER_STDCALL OnDisConn(const std::string& name) {
  std::lock_guard<std::mutex> lock(host.mutex);
  host.disconns.push_back(name);
  host.changed.notify_all();
}
void NETSERVER_STDCALL OnRecv(const std::string&, const char*, int) {}

using Options = std::vector<std::pair<int, long long>>;

std::unique_ptr<CNetServer> StartServer(const Options& options) {
  host.Clear();
  auto server = std::make_unique<CNetServer>("127.0.0.1", 0);
  for (const auto& option : options) EXPECT_EQ(server->SetOption(option.first, option.second), 0);
  server->SetConnFunc(OnConn);
  server->SetDisConnFunc(OnDisConn);
  server->SetRecvFunc(OnRecv);
  EXPECT_EQ(server->Start(), 0) << server->LastError();
  return server;
}

// One way a client ends: what the server is set up with, what ends the
// client (the client, the host, or a second connection of its name), and
// the line expected right before its DisConn: line (`prefix`: the line
// begins with it; empty: the line before is its Conn:, none came between).
struct End {
  const char* name;
  const char* source;
  Options options;
  std::function<void(CNetServer& server, TestClient& client, std::vector<std::unique_ptr<TestClient>>& more)> end;
  std::string expected;
  bool prefix;
};

void PrintTo(const End& e, std::ostream* os) { *os << e.name; }

class EndLines : public ::testing::TestWithParam<End> {};

TEST_P(EndLines, ReasonComesRightBeforeTheDisConnLine) {
  const End& c = GetParam();
  const std::string name = c.source;
  std::unique_ptr<CNetServer> server = StartServer(c.options);
  ASSERT_TRUE(server);
  const std::size_t offset = LogSize();
  TestClient client(c.source, server->LocalPort());
  ASSERT_TRUE(host.WaitConns(1));
  std::vector<std::unique_ptr<TestClient>> more;
  c.end(*server, client, more);
  ASSERT_TRUE(host.WaitDisconn(name));

  const std::vector<std::string> lines = AwaitLine(offset, "DisConn:" + name);
  const auto disconn = std::find(lines.begin(), lines.end(), "DisConn:" + name);
  ASSERT_NE(disconn, lines.end());
  ASSERT_NE(disconn, lines.begin());
  const std::string& before = *(disconn - 1);
  // Wine's recv tells a reset as an end of file: the client's own close.
  if (c.expected.find("read failed") != std::string::npos && testing_support::UnderEmulator() &&
      before == "Conn:" + name) {
    return;
  }
  const std::string expected = c.expected.empty() ? "Conn:" + name : c.expected;
  if (c.prefix) {
    EXPECT_EQ(before.compare(0, expected.size(), expected), 0) << before;
  } else {
    EXPECT_EQ(before, expected);
  }
  // One reason per end: no other line of that client's end besides it.
  std::size_t told = 0;
  for (const std::string& line : lines) {
    for (const char* tag : {"Closed:", "Timeout:", "Replaced:", "Refused:", "Out of memory:", "Reclaimed:"}) {
      if (line.rfind(std::string(tag) + name, 0) == 0) ++told;
    }
  }
  EXPECT_EQ(told, c.expected.empty() ? 0u : 1u);
  server->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndLines,
    ::testing::Values(
        End{"PeerClose", "127.0.0.11", {}, [](CNetServer&, TestClient& client, auto&) { client.Close(); }, "", false},
        End{"HostDisconnect",
            "127.0.0.12",
            {},
            [](CNetServer& server, TestClient&, auto&) { ASSERT_EQ(server.Disconnect("127.0.0.12"), 0); },
            "Closed:127.0.0.12, by the host (Disconnect)",
            false},
        End{"IdleTimeout",
            "127.0.0.13",
            {{NETSERVER_OPTION_IDLE_TIMEOUT, 1}},
            [](CNetServer&, TestClient&, auto&) {},
            "Timeout:127.0.0.13, idle 1 s",
            false},
        End{"FrameTimeout",
            "127.0.0.14",
            {{NETSERVER_OPTION_FRAME_TIMEOUT, 1}},
            [](CNetServer&, TestClient& client, auto&) {
              client.SendRaw(testing_support::Frame("unfinished").substr(0, 7));
            },
            "Timeout:127.0.0.14, frame 1 s",
            false},
        End{"ResetByClient",
            "127.0.0.15",
            {},
            [](CNetServer&, TestClient& client, auto&) { client.Reset(); },
            "Closed:127.0.0.15, read failed (connection reset by peer (",
            true},
        End{"FrameTooLong",
            "127.0.0.16",
            {},
            [](CNetServer&, TestClient& client, auto&) { client.SendRaw(std::string("\x01\x20\x00\x00", 4) + "x"); },
            "Closed:127.0.0.16, frame too long",
            false},
        End{"Replaced",
            "127.0.0.17",
            {{NETSERVER_OPTION_DUPLICATE, NETSERVER_DUPLICATE_REPLACE}},
            [](CNetServer& server, TestClient&, auto& more) {
              more.push_back(std::make_unique<TestClient>("127.0.0.17", server.LocalPort()));
            },
            "Replaced:127.0.0.17, 127.0.0.17:",
            true},
        End{"Drain",
            "127.0.0.18",
            {},
            [](CNetServer& server, TestClient&, auto&) { EXPECT_EQ(server.Drain(10000), 0); },
            "Closed:127.0.0.18, the server is draining",
            false}),
    [](const ::testing::TestParamInfo<End>& info) { return std::string(info.param.name); });

// At Stop no DisConn: comes: each client still open has a line of its own,
// up to a bound, and the rest one count, before the stop's line.
TEST(StopLines, OpenClientsAreToldBoundedBeforeNetStop) {
  constexpr std::size_t kNamed = 32;  // the clients named one by one
  for (const std::size_t clients : {std::size_t(2), kNamed + 3}) {
    SCOPED_TRACE(clients);
    std::unique_ptr<CNetServer> server = StartServer({});
    const std::size_t offset = LogSize();
    std::vector<std::unique_ptr<TestClient>> open;
    for (std::size_t i = 0; i < clients; ++i) {
      open.push_back(std::make_unique<TestClient>("127.0.1." + std::to_string(i + 1), server->LocalPort()));
    }
    ASSERT_TRUE(host.WaitConns(clients));
    server->Stop();

    const std::vector<std::string> lines = AwaitLine(offset, "Net Stop");
    const auto stop = std::find(lines.begin(), lines.end(), "Net Stop");
    std::vector<std::string> named;
    std::vector<std::string> counts;
    for (auto it = lines.begin(); it != stop; ++it) {
      if (it->rfind("DisConn:", 0) == 0) ADD_FAILURE() << "reported at Stop: " << *it;
      if (it->rfind("Closed:127.0.1.", 0) == 0) named.push_back(*it);
      if (it->rfind("Closed: ", 0) == 0) counts.push_back(*it);
    }
    for (auto it = stop; it != lines.end(); ++it) {
      EXPECT_NE(it->rfind("Closed:", 0), 0u) << "after the stop's line: " << *it;
    }
    ASSERT_EQ(named.size(), std::min(clients, kNamed));
    for (const std::string& line : named) {
      const std::string tail = ", the server stopped";
      ASSERT_GT(line.size(), tail.size());
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
    if (clients > kNamed) {
      ASSERT_EQ(counts.size(), 1u);
      EXPECT_EQ(counts[0], "Closed: " + std::to_string(clients - kNamed) + " more clients, the server stopped");
    } else {
      EXPECT_TRUE(counts.empty());
    }
  }
}

}  // namespace
