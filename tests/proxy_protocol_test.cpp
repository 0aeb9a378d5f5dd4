// A server core behind a trusted balancer (127.0.0.1) over loopback: what
// each first bytes of a balancer's connection make of it (a client known by
// the header's address, a quiet health check, or a refusal with one log
// line), and that everyone else is served as before.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/ServerCore.h"
#include "support/TestClient.h"

using namespace std::chrono_literals;
using NetServer::CoreSetup;
using NetServer::ServerCore;
using testing_support::Frame;
using testing_support::TestClient;

namespace {

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s += static_cast<char>(v);
  return s;
}

// A v2 header: version/command byte, family byte, then the payload.
std::string V2(int command, int family, const std::string& payload) {
  return kSignature +
         Bytes({command, family, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xFF)}) +
         payload;
}

// Source 198.51.100.2:5000, destination 127.0.0.1:9000, and a field to skip.
const std::string kV2Client =
    V2(0x21, 0x11,
       Bytes({198, 51, 100, 2, 127, 0, 0, 1, 0x13, 0x88, 0x23, 0x28}) + Bytes({0x04, 0x00, 0x03, 'a', 'b', 'c'}));
// Source 2001:db8::5.
const std::string kV2Ipv6Client = V2(0x21, 0x21, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5,  //
                                                        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                                        0x01, 0xBB, 0x23, 0x28}));

struct Event {
  std::string kind;  // "conn", "disconn", "recv" or "note"
  std::string text;  // the client's address, or the log line
  std::string data;  // recv
};

// A started core on 127.0.0.1 that trusts 127.0.0.1 as its balancer, with
// slots that record every call and every log line.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = std::make_unique<CoreSetup>("127.0.0.1", 0);
    port_ = setup_->LocalPort();
    ASSERT_EQ(setup_->SetProxyProtocol("127.0.0.1"), 0) << setup_->LastError();
    NetServer::Callbacks slots;
    slots.conn = [this](const std::string& ip) { Record({"conn", ip, ""}); };
    slots.disConn = [this](const std::string& ip) { Record({"disconn", ip, ""}); };
    slots.recv = [this](const std::string& ip, const char* data, int len) {
      Record({"recv", ip, std::string(data, static_cast<std::size_t>(len))});
    };
    slots.note = [this](const std::string& line) { Record({"note", line, ""}); };
    setup_->SetCallbacks(slots);
  }

  void TearDown() override {
    if (core_) core_->Stop();
    core_.reset();
  }

  void Start() {
    core_ = std::make_unique<ServerCore>(*setup_);
    ASSERT_EQ(core_->Start(), 0);
  }

  void Record(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cond_.notify_all();
  }

  // The recorded events of `kind`.
  std::vector<Event> Of(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  bool WaitCount(const std::string& kind, std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] {
      std::size_t count = 0;
      for (const auto& e : events_) count += e.kind == kind;
      return count >= n;
    });
  }

  std::unique_ptr<CoreSetup> setup_;
  std::unique_ptr<ServerCore> core_;  // built by Start
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Event> events_;
};

struct Case {
  const char* name;
  std::vector<std::string> sends;  // in this order, a short pause between them
  const char* client;              // the address the client is known by; "" when it is not served
  std::vector<std::string> messages;
  const char* refusal;  // the reason of the one log line; "" for none
  bool clientCloses;    // after its sends (else the server is to close)
};

std::vector<Case> Cases() {
  const std::string v1 = "PROXY TCP4 192.0.2.7 127.0.0.1 5000 9000\r\n";
  const std::string wrongSignature = std::string("\r\n\r\n\0\r\nQUIZ\n", 12) + kV2Client.substr(12);
  return {
      {"v1, two frames in the same packet",
       {v1 + Frame("first") + Frame("second")},
       "192.0.2.7",
       {"first", "second"},
       "",
       false},
      {"v1 in pieces, a frame split across them",
       {"PROXY TCP4 192.0.2.8 ", "127.0.0.1 5000 9000\r\n" + Frame("split").substr(0, 6), Frame("split").substr(6)},
       "192.0.2.8",
       {"split"},
       "",
       false},
      {"v1, the frame in a later packet", {v1, Frame("later")}, "192.0.2.7", {"later"}, "", false},
      {"v2 with a field, a frame in the same packet",
       {kV2Client + Frame("hello")},
       "198.51.100.2",
       {"hello"},
       "",
       false},
      {"v2 header alone, then its frame", {kV2Client, Frame("after")}, "198.51.100.2", {"after"}, "", false},
      {"v2 LOCAL: a health check", {V2(0x20, 0x00, "")}, "", {}, "", false},
      {"v1 UNKNOWN: a health check", {"PROXY UNKNOWN\r\n"}, "", {}, "", false},
      {"nothing sent: a health check", {}, "", {}, "", true},
      {"truncated, then closed",
       {"PROXY TCP4 192.0.2.9"},
       "",
       {},
       "the connection ended before the header was complete",
       true},
      {"v2 too long", {V2(0x21, 0x11, std::string(2000, '\0'))}, "", {}, "PROXY header too long", false},
      {"v1 too long", {"PROXY TCP4 " + std::string(120, '1')}, "", {}, "PROXY line too long", false},
      {"a frame instead of a header", {Frame("hello")}, "", {}, "no PROXY header", false},
      {"v2 signature wrong", {wrongSignature}, "", {}, "no PROXY header", false},
      {"v1 bad address",
       {"PROXY TCP4 192.0.2.256 127.0.0.1 1 2\r\n"},
       "",
       {},
       "PROXY line with a bad IPv4 address",
       false},
      {"v2 IPv6 client", {kV2Ipv6Client + Frame("x")}, "2001:db8::5", {"x"}, "", false},
  };
}

TEST_F(ProxyTest, BalancerConnectionIsTheHeadersClientOrClosed) {
  Start();
  std::size_t checks = 0;
  std::uint64_t ended = 0;  // balancer connections that named no client
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.clear();
    }
    TestClient balancer("127.0.0.1", port_);
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      balancer.SendRaw(c.sends[i]);
    }
    const std::string client = c.client;
    if (!client.empty()) {
      ASSERT_TRUE(WaitCount("recv", c.messages.size()));
      ASSERT_EQ(Of("conn").size(), 1u);
      EXPECT_EQ(Of("conn")[0].text, client);
      const std::vector<Event> received = Of("recv");
      ASSERT_EQ(received.size(), c.messages.size());
      for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].text, client);
        EXPECT_EQ(received[i].data, c.messages[i]);
      }
      // Written by the client's address, it reaches the connection.
      EXPECT_EQ(core_->Write("127.0.0.1", "x", 1), -1);
      ASSERT_EQ(core_->Write(client, "reply", 5), 0);
      std::string body;
      ASSERT_TRUE(balancer.Read(body));
      EXPECT_EQ(body, "reply");
      balancer.Close();
      ASSERT_TRUE(WaitCount("disconn", 1));
      EXPECT_EQ(Of("disconn")[0].text, client);
      EXPECT_TRUE(Of("note").empty());
      continue;
    }
    if (c.clientCloses) {
      balancer.Close();
    } else {
      EXPECT_TRUE(balancer.SeesClose());
    }
    ++ended;
    if (*c.refusal != '\0') {
      ASSERT_TRUE(WaitCount("note", 1));
      EXPECT_EQ(Of("note")[0].text, std::string("Refused:127.0.0.1, bad PROXY header (") + c.refusal + ")");
    } else {
      ++checks;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (core_->QuietCloses() < checks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      EXPECT_EQ(core_->QuietCloses(), checks);
    }
    std::this_thread::sleep_for(100ms);  // anything else would have come by now
    EXPECT_TRUE(Of("conn").empty());
    EXPECT_TRUE(Of("disconn").empty());
    EXPECT_EQ(Of("note").size(), *c.refusal != '\0' ? 1u : 0u);
    EXPECT_EQ(core_->SessionCount(), 0u);
  }
  // Each connection is counted once: as a client's end or as a balancer's.
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  core_->GetStats(stats);
  EXPECT_EQ(stats.closed_balancer, ended);
  EXPECT_EQ(stats.accepted, stats.clients + stats.closed);
  EXPECT_EQ(stats.accepted, Cases().size());
}

// A version 1 health check names the balancer's own connection to the
// server; a client with the same address through another connection is a
// client.
TEST_F(ProxyTest, HeaderNamingTheBalancersOwnConnectionIsAHealthCheck) {
  Start();
  auto header = [](unsigned short from, unsigned short to) {
    return "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(from) + " " + std::to_string(to) + "\r\n";
  };
  TestClient check("127.0.0.1", port_);
  check.SendRaw(header(check.Socket().local_endpoint().port(), port_) + Frame("no"));
  EXPECT_TRUE(check.SeesClose());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (core_->QuietCloses() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(core_->QuietCloses(), 1u);

  TestClient client("127.0.0.1", port_);
  client.SendRaw(header(check.Socket().local_endpoint().port(), static_cast<unsigned short>(port_ + 1)) + Frame("yes"));
  ASSERT_TRUE(WaitCount("recv", 1));
  EXPECT_EQ(Of("recv")[0].data, "yes");
  ASSERT_EQ(Of("conn").size(), 1u);
  EXPECT_EQ(Of("conn")[0].text, "127.0.0.1");
  EXPECT_TRUE(Of("note").empty());
}

// Until its header is complete the connection is nobody's; past the wait
// it is closed with a log line.
TEST_F(ProxyTest, HeaderThatDoesNotArriveInTimeClosesTheConnection) {
  setup_->SetProxyHeaderWait(400ms);
  Start();
  TestClient balancer("127.0.0.1", port_);
  balancer.SendRaw("PROXY TCP4 192.0.2.7");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(core_->SessionCount(), 0u);
  EXPECT_EQ(core_->Write("127.0.0.1", "x", 1), -1);
  EXPECT_EQ(core_->Write("192.0.2.7", "x", 1), -1);
  EXPECT_TRUE(balancer.SeesClose(5s));
  ASSERT_TRUE(WaitCount("note", 1));
  EXPECT_EQ(Of("note")[0].text, "Refused:127.0.0.1, bad PROXY header (not complete within 400 ms)");

  TestClient silent("127.0.0.1", port_);
  EXPECT_TRUE(silent.SeesClose(5s));
  ASSERT_TRUE(WaitCount("note", 2));
  EXPECT_EQ(Of("note")[1].text, "Refused:127.0.0.1, bad PROXY header (none within 400 ms)");
  EXPECT_TRUE(Of("conn").empty());
}

// Many clients through one balancer address, each under its own address;
// the one-connection rule applies to the client's address.
TEST_F(ProxyTest, OneConnectionPerClientAddressNotPerBalancer) {
  Start();
  auto header = [](const char* ip) { return std::string("PROXY TCP4 ") + ip + " 127.0.0.1 4000 9000\r\n"; };
  TestClient a("127.0.0.1", port_), b("127.0.0.1", port_);
  a.SendRaw(header("192.0.2.20"));
  b.SendRaw(header("192.0.2.21"));
  ASSERT_TRUE(WaitCount("conn", 2));
  TestClient again("127.0.0.1", port_);
  again.SendRaw(header("192.0.2.20") + Frame("lost"));
  EXPECT_TRUE(again.SeesClose());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Of("conn").size(), 2u);
  EXPECT_TRUE(Of("recv").empty());
  EXPECT_EQ(core_->SessionCount(), 2u);

  for (auto* client : {&a, &b}) {
    const std::string ip = client == &a ? "192.0.2.20" : "192.0.2.21";
    ASSERT_EQ(core_->Write(ip, ip.data(), static_cast<int>(ip.size())), 0);
    std::string body;
    ASSERT_TRUE(client->Read(body));
    EXPECT_EQ(body, ip);
  }
}

// A source that is not trusted is its own client, and a header from it is
// ordinary data.
TEST_F(ProxyTest, UntrustedSourceIsServedAsBeforeAndItsHeaderIsData) {
  Start();
  TestClient direct("127.0.0.2", port_);
  const std::string header = "PROXY TCP4 192.0.2.7 127.0.0.1 5000 9000\r\n";
  direct.Send(header);
  ASSERT_TRUE(WaitCount("recv", 1));
  EXPECT_EQ(Of("conn")[0].text, "127.0.0.2");
  EXPECT_EQ(Of("recv")[0].text, "127.0.0.2");
  EXPECT_EQ(Of("recv")[0].data, header);
  EXPECT_EQ(core_->Write("192.0.2.7", "x", 1), -1);
  EXPECT_TRUE(Of("note").empty());
}

// A balancer on 127.0.0.1 is trusted by an entry in IPv4-mapped form, and
// reaching a dual-stack listener (where its address arrives IPv4-mapped) by
// a plain IPv4 entry as well as a mapped one: its header names the client.
TEST(ProxyMappedTrust, ABalancerIsKnownByItsIPv4AddressInEitherForm) {
  const struct {
    const char* listen;
    const char* trusted;
  } cases[] = {{"127.0.0.1", "::ffff:127.0.0.1"}, {"::", "::ffff:127.0.0.0/104"}, {"::", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " trusting " + c.trusted);
    CoreSetup setup(c.listen, 0);
    ASSERT_EQ(setup.SetProxyProtocol(c.trusted), 0) << setup.LastError();
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> received;
    NetServer::Callbacks slots;
    slots.conn = slots.disConn = [](const std::string&) {};
    slots.recv = [&](const std::string& ip, const char* data, int len) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(ip + " " + std::string(data, static_cast<std::size_t>(len)));
      cond.notify_all();
    };
    setup.SetCallbacks(slots);
    ServerCore core(setup);
    ASSERT_EQ(core.Start(), 0) << core.LastError();
    TestClient balancer("127.0.0.1", core.LocalPort());
    balancer.SendRaw("PROXY TCP4 192.0.2.7 127.0.0.1 5000 9000\r\n" + Frame("via"));
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cond.wait_for(lock, 10s, [&] { return !received.empty(); })) << "the balancer was not trusted";
      EXPECT_EQ(received[0], "192.0.2.7 via");
    }
    ASSERT_EQ(core.Write("192.0.2.7", "back", 4), 0);
    std::string body;
    ASSERT_TRUE(balancer.Read(body));
    EXPECT_EQ(body, "back");
    core.Stop();
  }
}

// A stop while a balancer's header is awaited ends the wait and the
// connection, and reports nothing.
TEST_F(ProxyTest, StopWhileAHeaderIsAwaited) {
  Start();
  TestClient balancer("127.0.0.1", port_);
  balancer.SendRaw("PROXY ");
  std::this_thread::sleep_for(100ms);
  core_->Stop();
  EXPECT_TRUE(balancer.SeesClose());
  EXPECT_TRUE(Of("note").empty());
  EXPECT_TRUE(Of("conn").empty());
}

TEST(ProxySetting, TakesAddressListsAndSaysWhatIsAcceptedOtherwise) {
  CoreSetup setup("127.0.0.1", 0);
  for (const char* good : {"127.0.0.1", " 127.0.0.1 , 10.0.0.0/8", "::1, fd00::/8", "0.0.0.0/0", ""}) {
    EXPECT_EQ(setup.SetProxyProtocol(good), 0) << good << ": " << setup.LastError();
    EXPECT_EQ(setup.LastError(), "");
  }
  for (const char* bad : {"balancer", "127.0.0.1/33", "127.0.0.1, x", "1.2.3", "127.0.0.01", "10.0.0.0/-1"}) {
    EXPECT_EQ(setup.SetProxyProtocol(bad), -1) << bad;
    EXPECT_NE(setup.LastError().find("comma-separated list"), std::string::npos) << setup.LastError();
  }
  EXPECT_EQ(setup.SetProxyProtocol("127.0.0.1"), 0);
  EXPECT_TRUE(setup.Options().proxyTrust.Trusts(asio::ip::make_address("127.0.0.1")));
  EXPECT_EQ(setup.SetProxyProtocol("nonsense"), -1);  // the list stays as it was
  EXPECT_TRUE(setup.Options().proxyTrust.Trusts(asio::ip::make_address("127.0.0.1")));

  NetServer::Callbacks slots;
  slots.conn = slots.disConn = [](const std::string&) {};
  slots.recv = [](const std::string&, const char*, int) {};
  setup.SetCallbacks(slots);
  ServerCore core(setup);
  ASSERT_EQ(core.Start(), 0);
  EXPECT_EQ(setup.SetProxyProtocol("127.0.0.1"), -1);
  EXPECT_EQ(setup.LastError(), "options are set before Start");
  core.Stop();
}

}  // namespace
