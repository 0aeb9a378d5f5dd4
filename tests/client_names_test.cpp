// Client names through the public interface, with real sockets and the log
// file: names by IP and port (each connection its own client, also many
// from one address and behind a balancer), what takes the name (the
// callbacks, Write, Disconnect, GetClientQueue, the log lines), and the
// refused connections, each told in the log with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "NetServer/NetServer.h"
#include "NetServer/NetServerC.h"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/LogFile.h"
#include "support/Paths.h"
#include "support/Sockets.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Frame;
using testing_support::TestClient;
using testing_support::WaitUntil;

// The log of this program: a folder of its own, set before the first
// server.
std::filesystem::path LogFile() {
  return std::filesystem::u8path(testing_support::ExeDir()) / "client_names_test_log" /
         ("agent_" + testing_support::Today()) / "netcommlog.log";
}

class LogFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string dir = testing_support::ExeDir() + testing_support::kSeparator + "client_names_test_log";
    ASSERT_EQ(NetServer_SetLogDir(dir.c_str()), 0);
  }
};
const ::testing::Environment* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolder);

std::size_t LogSize() { return testing_support::FileSize(LogFile()); }

// The log's message texts written since `offset`.
std::vector<std::string> LogSince(std::size_t offset) {
  return testing_support::Messages(testing_support::ReadFile(LogFile(), offset));
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Waits until every one of `wanted` is among the lines logged since
// `offset`; returns those lines.
std::vector<std::string> AwaitLines(std::size_t offset, const std::vector<std::string>& wanted) {
  std::vector<std::string> lines;
  WaitUntil(
      [&] {
        lines = LogSince(offset);
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return Has(lines, w); });
      },
      20s, 20ms);
  for (const std::string& w : wanted) EXPECT_TRUE(Has(lines, w)) << "not logged: " << w;
  return lines;
}

// The host: every call recorded by the client's name; by default an echo,
// or in chat mode every message to every other client.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> conns, disconns;
  std::set<std::string> open;
  CNetServer* server = nullptr;
  bool chat = false;

  void Clear(CNetServer* s, bool chatting) {
    std::lock_guard<std::mutex> lock(mutex);
    conns.clear();
    disconns.clear();
    open.clear();
    server = s;
    chat = chatting;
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
  std::vector<std::string> Conns() {
    std::lock_guard<std::mutex> lock(mutex);
    return conns;
  }
};
Host host;

void NETSERVER_STDCALL OnConn(const std::string& name) {
  std::lock_guard<std::mutex> lock(host.mutex);
  host.conns.push_back(name);
  host.open.insert(name);
  host.changed.notify_all();
}
void NETSERVER_STDCALL OnDisConn(const std::string& name) {
  std::lock_guard<std::mutex> lock(host.mutex);
  host.disconns.push_back(name);
  host.open.erase(name);
  host.changed.notify_all();
}
void NETSERVER_STDCALL OnRecv(const std::string& name, const char* data, int len) {
  std::lock_guard<std::mutex> lock(host.mutex);
  if (!host.chat) {
    host.server->Write(name, data, len);
    return;
  }
  const std::string line = name + ": " + std::string(data, static_cast<std::size_t>(len));
  for (const std::string& other : host.open) {
    if (other != name) host.server->Write(other, line.data(), static_cast<int>(line.size()));
  }
}

// A started server on `listen` with the recording host and `options`.
class Names : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    host.Clear(nullptr, false);
  }

  void Start(const char* listen, std::initializer_list<std::pair<int, long long>> options, bool chat = false,
             const char* balancers = nullptr) {
    server_ = std::make_unique<CNetServer>(listen, 0);
    for (const auto& option : options) ASSERT_EQ(server_->SetOption(option.first, option.second), 0);
    if (balancers != nullptr) {
      ASSERT_EQ(server_->SetProxyProtocol(balancers), 0);
    }
    host.Clear(server_.get(), chat);
    server_->SetConnFunc(OnConn);
    server_->SetDisConnFunc(OnDisConn);
    server_->SetRecvFunc(OnRecv);
    ASSERT_EQ(server_->Start(), 0) << server_->LastError();
    port_ = server_->LocalPort();
  }

  NetServer_Stats Stats() {
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    server_->GetStats(&stats);
    return stats;
  }

  std::unique_ptr<CNetServer> server_;
  unsigned short port_ = 0;
};

// The name of `client` under names by IP and port, as the server sees it.
std::string NameOf(TestClient& client, const std::string& address) {
  const std::string port = std::to_string(client.Socket().local_endpoint().port());
  return address.find(':') == std::string::npos ? address + ":" + port : "[" + address + "]:" + port;
}

bool HasIpv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  asio::error_code ec;
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// ---------------------------------------------------------------------------

struct Family {
  const char* name;
  const char* listen;
  const char* source;  // the client's address, and its name's address part
};

class NamesByPort : public Names, public ::testing::WithParamInterface<Family> {};

// Under names by IP and port a client is its address and port, IPv6 in
// brackets, an IPv4 client of a dual-stack listener by its IPv4 text; the
// address alone names nobody.
TEST_P(NamesByPort, NameTheConnectionByAddressAndPort) {
  const Family c = GetParam();
  if (std::string(c.listen).find(':') != std::string::npos && !HasIpv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback on this machine (binding [::1]:0 failed)";
  }
  Start(c.listen, {{NETSERVER_OPTION_CLIENT_NAMES, NETSERVER_CLIENT_NAMES_IP_PORT}});
  const std::size_t log = LogSize();
  TestClient client(c.source, port_);
  const std::string name = NameOf(client, c.source);
  ASSERT_TRUE(host.WaitConns(1));
  EXPECT_EQ(host.Conns()[0], name);
  client.Send("hello");
  std::string reply;
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply, "hello");
  EXPECT_EQ(server_->Write(c.source, "x", 1), -1);
  EXPECT_EQ(server_->Write(name, "to you", 6), 0);
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply, "to you");
  client.Close();
  ASSERT_TRUE(host.WaitDisconn(name));
  AwaitLines(log,
             {"Conn:" + name, "IP:" + name + ", Recv:5,hello", "IP:" + name + ", Send:6,to you", "DisConn:" + name});
}

INSTANTIATE_TEST_SUITE_P(Names, NamesByPort,
                         ::testing::Values(Family{"ipv4", "127.0.0.1", "127.0.0.41"},
                                           Family{"ipv4_on_dual_stack", "::", "127.0.0.42"},
                                           Family{"ipv6", "::1", "::1"}),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// Fifty connections from one address are fifty clients: each gets its own
// echoes, and each is written, queried, closed and logged by its own name.
TEST_F(Names, FiftyClientsFromOneAddressAreEachTheirOwnClient) {
  constexpr int kClients = 50;
  const std::string ip = "127.0.0.43";
  Start("127.0.0.1", {{NETSERVER_OPTION_CLIENT_NAMES, NETSERVER_CLIENT_NAMES_IP_PORT}});
  const std::size_t log = LogSize();
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<std::string> names;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(ip, port_));
    names.push_back(NameOf(*clients.back(), ip));
  }
  ASSERT_TRUE(host.WaitConns(kClients));
  std::vector<std::string> conns = host.Conns(), expected = names;
  std::sort(conns.begin(), conns.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(conns, expected);

  for (int i = 0; i < kClients; ++i) clients[static_cast<std::size_t>(i)]->Send("hello " + std::to_string(i));
  int echoed = 0;
  for (int i = 0; i < kClients; ++i) {
    std::string reply;
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->Read(reply)) << names[static_cast<std::size_t>(i)];
    echoed += reply == "hello " + std::to_string(i);
  }
  EXPECT_EQ(echoed, kClients);

  // Write, GetClientQueue and Disconnect by name; the address alone is no
  // client.
  NetServer_ClientQueue queue{};
  queue.size = sizeof queue;
  for (const std::string& name : names) EXPECT_EQ(server_->GetClientQueue(name, &queue), 0) << name;
  EXPECT_EQ(server_->GetClientQueue(ip, &queue), -1);
  EXPECT_EQ(server_->Write(ip, "x", 1), -1);
  EXPECT_EQ(server_->Disconnect(ip), -1);
  ASSERT_EQ(server_->Write(names[7], "only seven", 10), 0);
  clients[8]->Send("eight");
  std::string body;
  ASSERT_TRUE(clients[8]->Read(body));
  EXPECT_EQ(body, "eight");
  ASSERT_TRUE(clients[7]->Read(body));
  EXPECT_EQ(body, "only seven");
  ASSERT_EQ(server_->Disconnect(names[3]), 0);
  EXPECT_TRUE(clients[3]->SeesClose(20s));
  ASSERT_TRUE(host.WaitDisconn(names[3]));
  EXPECT_EQ(server_->GetClientQueue(names[3], &queue), -1);
  clients[4]->Send("four");
  ASSERT_TRUE(clients[4]->Read(body));
  EXPECT_EQ(body, "four");

  const std::vector<std::string> lines =
      AwaitLines(log, {"Conn:" + names[3], "IP:" + names[3] + ", Recv:7,hello 3", "IP:" + names[3] + ", Send:7,hello 3",
                       "IP:" + names[7] + ", Send:10,only seven", "DisConn:" + names[3]});
  EXPECT_TRUE(
      std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Refused", 0) == 0; }));
  EXPECT_EQ(Stats().closed_duplicate, 0u);
  EXPECT_EQ(Stats().clients, static_cast<std::uint64_t>(kClients - 1));
}

// A chat room of connections from one address: each line reaches every
// other connection, never its sender.
TEST_F(Names, ChatRoomOfOneAddressReachesEveryOtherConnection) {
  constexpr int kClients = 8;
  const std::string ip = "127.0.0.44";
  Start("127.0.0.1", {{NETSERVER_OPTION_CLIENT_NAMES, NETSERVER_CLIENT_NAMES_IP_PORT}}, true);
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<std::string> names;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(ip, port_));
    names.push_back(NameOf(*clients.back(), ip));
  }
  ASSERT_TRUE(host.WaitConns(kClients));
  for (int i = 0; i < kClients; ++i) clients[static_cast<std::size_t>(i)]->Send("line " + std::to_string(i));
  for (int i = 0; i < kClients; ++i) {
    std::set<std::string> heard;
    for (int k = 0; k < kClients - 1; ++k) {
      std::string line;
      ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->Read(line)) << names[static_cast<std::size_t>(i)];
      heard.insert(line);
    }
    std::set<std::string> expected;
    for (int j = 0; j < kClients; ++j) {
      if (j != i) expected.insert(names[static_cast<std::size_t>(j)] + ": line " + std::to_string(j));
    }
    EXPECT_EQ(heard, expected) << names[static_cast<std::size_t>(i)];
  }
}

// Behind a trusted balancer the header's source address and port name the
// client: two clients of one address are two clients.
TEST_F(Names, BehindABalancerTheHeadersSourcePortIsPartOfTheName) {
  Start("127.0.0.1", {{NETSERVER_OPTION_CLIENT_NAMES, NETSERVER_CLIENT_NAMES_IP_PORT}}, false, "127.0.0.1");
  const std::size_t log = LogSize();
  const struct {
    std::string header;
    std::string name;
  } clients[] = {{"PROXY TCP4 203.0.113.7 127.0.0.1 5001 9000\r\n", "203.0.113.7:5001"},
                 {"PROXY TCP4 203.0.113.7 127.0.0.1 5002 9000\r\n", "203.0.113.7:5002"},
                 {"PROXY TCP6 2001:db8::5 ::1 443 9000\r\n", "[2001:db8::5]:443"}};
  std::vector<std::unique_ptr<TestClient>> balancer;
  for (const auto& c : clients) {
    balancer.push_back(std::make_unique<TestClient>("127.0.0.1", port_));
    balancer.back()->SendRaw(c.header + Frame("via " + c.name));
  }
  ASSERT_TRUE(host.WaitConns(3));
  for (std::size_t i = 0; i < 3; ++i) {
    std::string reply;
    ASSERT_TRUE(balancer[i]->Read(reply)) << clients[i].name;
    EXPECT_EQ(reply, "via " + clients[i].name);
  }
  ASSERT_EQ(server_->Write("203.0.113.7:5002", "to 5002", 7), 0);
  std::string body;
  ASSERT_TRUE(balancer[1]->Read(body));
  EXPECT_EQ(body, "to 5002");
  EXPECT_EQ(server_->Write("203.0.113.7", "x", 1), -1);
  AwaitLines(log, {"Conn:203.0.113.7:5001", "Conn:203.0.113.7:5002", "Conn:[2001:db8::5]:443",
                   "IP:203.0.113.7:5002, Send:7,to 5002"});
}

// ---------------------------------------------------------------------------

// Refused connections are never reported; each is counted and told in the
// log with its reason, the first of each reason in a second by name, the
// later ones counted.
TEST_F(Names, RefusalsAreLoggedWithTheirReason) {
  Start("127.0.0.1", {{NETSERVER_OPTION_MAX_CLIENTS, 2}});
  const std::size_t log = LogSize();
  TestClient a("127.0.0.45", port_), b("127.0.0.46", port_);
  ASSERT_TRUE(host.WaitConns(2));
  TestClient again("127.0.0.45", port_);  // a is open: a duplicate
  std::vector<std::unique_ptr<TestClient>> over;
  for (int i = 0; i < 6; ++i) over.push_back(std::make_unique<TestClient>("127.0.0." + std::to_string(50 + i), port_));
  for (auto& client : over) EXPECT_TRUE(client->SeesClose(20s));
  EXPECT_TRUE(again.SeesClose(20s));
  const std::vector<std::string> lines =
      AwaitLines(log, {"Refused:127.0.0.45, already connected", "Refused:127.0.0.50, cap of 2 clients reached",
                       "Refused: 5 more connections, cap of 2 clients reached"});
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Refused", 0) == 0; }),
            3);
  EXPECT_EQ(host.Conns(), (std::vector<std::string>{"127.0.0.45", "127.0.0.46"}));
  const NetServer_Stats stats = Stats();
  EXPECT_EQ(stats.closed_refused, 6u);
  EXPECT_EQ(stats.closed_duplicate, 1u);
  EXPECT_EQ(stats.clients, 2u);

  // The open client of the duplicate's name is served as before.
  a.Send("still served");
  std::string reply;
  ASSERT_TRUE(a.Read(reply));
  EXPECT_EQ(reply, "still served");
}

// A balancer's connection is no client until its header names one: ten
// opened at once all wait; the headers, sent later, let in what the cap
// allows, and the others are refused by the name the header gave.
TEST_F(Names, LateProxyHeaderOverTheCapIsRefusedWithALine) {
  Start("127.0.0.1", {{NETSERVER_OPTION_MAX_CLIENTS, 3}}, false, "127.0.0.1");
  const std::size_t log = LogSize();
  std::vector<std::unique_ptr<TestClient>> balancer;
  for (int i = 0; i < 10; ++i) balancer.push_back(std::make_unique<TestClient>("127.0.0.1", port_));
  ASSERT_TRUE(WaitUntil([&] { return Stats().accepted == 10; }, 20s));
  EXPECT_EQ(Stats().closed_refused, 0u);
  EXPECT_EQ(Stats().clients, 0u);
  for (int i = 0; i < 10; ++i) {
    balancer[static_cast<std::size_t>(i)]->SendRaw("PROXY TCP4 203.0.113." + std::to_string(10 + i) +
                                                   " 127.0.0.1 5000 9000\r\n" + Frame("hello"));
  }
  int served = 0, refused = 0;
  for (auto& connection : balancer) {
    std::string reply;
    if (connection->Read(reply, 20000ms)) {
      EXPECT_EQ(reply, "hello");
      ++served;
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(host.Conns().size(), 3u);
  std::vector<std::string> lines;
  EXPECT_TRUE(WaitUntil(
      [&] {
        lines = LogSince(log);
        return Has(lines, "Refused: 6 more connections, cap of 3 clients reached");
      },
      20s, 20ms));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("Refused:203.0.113.", 0) == 0 &&
                                   l.find(", cap of 3 clients reached") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(Stats().closed_refused, 7u);
  EXPECT_EQ(Stats().closed_balancer, 0u);
}

}  // namespace
