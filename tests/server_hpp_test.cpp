// netserver::Server (Server.hpp) through the shared library, as a C++ host
// of any compiler uses it: callables that capture state, two servers apart,
// what Write tells, Disconnect, the counts, moves, options, callables that
// throw, and a Server destroyed inside its own callable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/Server.hpp"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using netserver::Server;
using netserver::WriteResult;
using testing_support::TestClient;
using testing_support::WaitUntil;

// What one server's callables saw, in order.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      for (const auto& x : events_)
        if (x == e) return true;
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Records every event in `journal` and echoes with `prefix`.
void Echo(Server& server, Journal& journal, const std::string& prefix) {
  EXPECT_TRUE(server.OnConnect([&journal](std::string_view ip) { journal.Add("conn " + std::string(ip)); }));
  EXPECT_TRUE(server.OnDisconnect([&journal](std::string_view ip) { journal.Add("disconn " + std::string(ip)); }));
  EXPECT_TRUE(server.OnMessage([&server, &journal, prefix](std::string_view ip, std::string_view data) {
    journal.Add("recv " + std::string(ip) + " " + std::string(data));
    EXPECT_EQ(server.Write(ip, prefix + std::string(data)), WriteResult::Queued);
  }));
}

std::string ReadOne(TestClient& client) {
  std::string body;
  EXPECT_TRUE(client.Read(body));
  return body;
}

// Two servers, each with callables that capture their own state: every
// callable reaches its own server's state only.
TEST(ServerHpp, TwoServersEchoThroughTheirOwnCallables) {
  Journal journalA, journalB;
  Server a("127.0.0.1", 0);
  Server b("127.0.0.1", 0);
  Echo(a, journalA, "A:");
  Echo(b, journalB, "B:");
  ASSERT_TRUE(a.Start()) << a.LastError();
  ASSERT_TRUE(b.Start()) << b.LastError();
  EXPECT_EQ(a.LastError(), "");
  ASSERT_NE(a.LocalPort(), 0);
  ASSERT_NE(a.LocalPort(), b.LocalPort());

  TestClient toA("127.0.0.80", a.LocalPort());
  TestClient toB("127.0.0.81", b.LocalPort());
  ASSERT_TRUE(journalA.WaitFor("conn 127.0.0.80"));
  ASSERT_TRUE(journalB.WaitFor("conn 127.0.0.81"));
  toA.Send("x");  // one byte: no callable
  toA.Send("hello");
  toB.Send("world");
  EXPECT_EQ(ReadOne(toA), "A:hello");
  EXPECT_EQ(ReadOne(toB), "B:world");
  const std::string binary("\0\x01zero", 6);
  toA.Send(binary);
  EXPECT_EQ(ReadOne(toA), "A:" + binary);

  toA.Close();
  ASSERT_TRUE(journalA.WaitFor("disconn 127.0.0.80"));
  EXPECT_EQ(journalA.Events(), (std::vector<std::string>{"conn 127.0.0.80", "recv 127.0.0.80 hello",
                                                         "recv 127.0.0.80 " + binary, "disconn 127.0.0.80"}));
  EXPECT_EQ(journalB.Events(), (std::vector<std::string>{"conn 127.0.0.81", "recv 127.0.0.81 world"}));

  const NetServer_Stats stats = a.Stats();
  EXPECT_EQ(stats.size, sizeof(NetServer_Stats));
  EXPECT_EQ(stats.accepted, 1u);
  EXPECT_EQ(stats.clients, 0u);
  EXPECT_EQ(stats.closed_peer, 1u);
  EXPECT_EQ(stats.messages_in, 3u);
  EXPECT_EQ(stats.messages_out, 2u);
  EXPECT_EQ(stats.bytes_out, 7u + 8u);
  EXPECT_EQ(b.Stats().messages_in, 1u);
}

// Each WriteResult, from the case that gives it.
TEST(ServerHpp, WriteTellsWhatBecameOfTheMessage) {
  Journal journal;
  netserver::Options options;
  options.totalOutboundBytes = 1u << 20;
  Server server("127.0.0.1", 0, options);
  Echo(server, journal, "");
  EXPECT_EQ(server.Write("127.0.0.82", "early"), WriteResult::UnknownClient);  // not started: nobody
  ASSERT_TRUE(server.Start()) << server.LastError();
  EXPECT_FALSE(server.OnMessage([](std::string_view, std::string_view) {}));  // started: kept as it was

  TestClient stalled("127.0.0.82");
  stalled.SetReceiveBuffer(4096);
  stalled.Connect(server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.82"));
  const struct {
    std::string_view ip;
    WriteResult result;
  } cases[] = {
      {"127.0.0.82", WriteResult::Queued},
      {"127.0.0.99", WriteResult::UnknownClient},
      {"127.0.0.8", WriteResult::UnknownClient},                           // a prefix of a client's IP
      {std::string_view("127.0.0.82\0", 11), WriteResult::UnknownClient},  // a zero byte is not cut off
      {std::string_view("127.0.0.82 and far more text than an IP text can hold, so no client has it"),
       WriteResult::UnknownClient},
      {"", WriteResult::UnknownClient},
  };
  for (const auto& c : cases) EXPECT_EQ(server.Write(c.ip, "data"), c.result) << c.ip;
  EXPECT_EQ(server.Write("127.0.0.82", std::string_view()), WriteResult::Queued);  // an empty message

  // The client reads nothing: the outbound total refuses at last.
  const std::string big(8192, 'r');
  WriteResult result = WriteResult::Queued;
  for (int i = 0; i < 2000 && result == WriteResult::Queued; ++i) result = server.Write("127.0.0.82", big);
  EXPECT_EQ(result, WriteResult::Refused);
  EXPECT_EQ(server.Stats().writes_refused, 1u);
  // Longer than a message: not sent at all, whatever the queue.
  EXPECT_EQ(server.Write("127.0.0.82", std::string(20000, 'l')), WriteResult::TooLong);

  server.Stop();
  EXPECT_EQ(server.Write("127.0.0.82", "late"), WriteResult::Stopped);
  EXPECT_EQ(server.LocalPort(), 0);

  Server unusable("not an address", 0);
  EXPECT_FALSE(unusable.Start());
  EXPECT_NE(unusable.LastError().find("not an IP address"), std::string::npos) << unusable.LastError();
  EXPECT_EQ(unusable.Write("127.0.0.82", "x"), WriteResult::Stopped);

  Server moved(std::move(unusable));
  EXPECT_EQ(unusable.Write("127.0.0.82", "x"), WriteResult::Invalid);  // NOLINT: used after the move on purpose
}

// A body above 8192 bytes is TooLong and nothing of it is sent; with
// Options::deliverShort the messages of 0 and 1 byte reach OnMessage.
TEST(ServerHpp, TooLongSendsNothingAndShortMessagesArriveWhenAsked) {
  Journal journal;
  netserver::Options options;
  options.deliverShort = true;
  Server server("127.0.0.1", 0, options);
  Echo(server, journal, "");
  ASSERT_TRUE(server.Start()) << server.LastError();
  TestClient client("127.0.0.86", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.86"));
  for (const std::string body : {"", "x", "xy"}) {
    client.Send(body);
    EXPECT_EQ(ReadOne(client), body);
  }
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"conn 127.0.0.86", "recv 127.0.0.86 ", "recv 127.0.0.86 x",
                                                        "recv 127.0.0.86 xy"}));

  EXPECT_EQ(server.Write("127.0.0.86", std::string(8193, 'l')), WriteResult::TooLong);
  EXPECT_EQ(server.Write("127.0.0.99", std::string(8193, 'l')), WriteResult::TooLong);  // told before the client
  EXPECT_EQ(server.Write("127.0.0.86", std::string(8192, 'm')), WriteResult::Queued);
  EXPECT_EQ(ReadOne(client), std::string(8192, 'm'));  // the long one sent nothing before it
}

// Disconnect from the host thread and from inside OnMessage: the client
// sees its end, OnDisconnect comes once, after the last message.
TEST(ServerHpp, DisconnectClosesTheClientAndReportsItOnce) {
  Journal journal;
  Server server("127.0.0.1", 0);
  std::atomic<int> secondCall{0};
  Echo(server, journal, "");
  server.OnMessage([&](std::string_view ip, std::string_view data) {
    journal.Add("recv " + std::string(ip) + " " + std::string(data));
    if (data == "bye") {
      EXPECT_TRUE(server.Disconnect(ip));
      secondCall = server.Disconnect(ip) ? 1 : -1;  // already closing
    }
  });
  ASSERT_TRUE(server.Start());
  TestClient host("127.0.0.83", server.LocalPort());
  TestClient inside("127.0.0.84", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.83"));
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.84"));

  EXPECT_FALSE(server.Disconnect("127.0.0.99"));
  EXPECT_TRUE(server.Disconnect("127.0.0.83"));
  EXPECT_TRUE(host.SeesClose());
  ASSERT_TRUE(journal.WaitFor("disconn 127.0.0.83"));
  EXPECT_FALSE(server.Disconnect("127.0.0.83"));

  inside.Send("hi");
  inside.Send("bye");
  ASSERT_TRUE(journal.WaitFor("disconn 127.0.0.84"));
  EXPECT_TRUE(inside.SeesClose());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(secondCall.load(), -1);
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"conn 127.0.0.83", "conn 127.0.0.84", "disconn 127.0.0.83", "recv 127.0.0.84 hi",
                                      "recv 127.0.0.84 bye", "disconn 127.0.0.84"}));
  EXPECT_EQ(server.Stats().closed_host, 2u);
}

// Drain: the message read before it is delivered and answered, the client
// ends after it, and the server stops; a second drain, one before Start and
// one of a moved-from Server do nothing.
TEST(ServerHpp, DrainEndsTheClientsAfterTheirMessagesAndStops) {
  Journal journal;
  Server idle("127.0.0.1", 0);
  EXPECT_FALSE(idle.Drain(1s));  // not started
  Server moved(std::move(idle));
  EXPECT_FALSE(idle.Drain(1s));  // NOLINT: used after the move on purpose
  Server server("127.0.0.1", 0);
  Echo(server, journal, "re: ");
  ASSERT_TRUE(server.Start());
  TestClient client("127.0.0.88", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.88"));
  client.Send("last words");
  ASSERT_TRUE(journal.WaitFor("recv 127.0.0.88 last words"));
  EXPECT_TRUE(server.Drain(10s));
  EXPECT_EQ(ReadOne(client), "re: last words");
  EXPECT_TRUE(client.SeesClose());
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"conn 127.0.0.88", "recv 127.0.0.88 last words", "disconn 127.0.0.88"}));
  EXPECT_EQ(server.LocalPort(), 0);
  EXPECT_FALSE(server.Drain(1s));
  EXPECT_EQ(server.Write("127.0.0.88", "late"), WriteResult::Stopped);
}

// Metrics gives the counts that Stats gives, in the text format, labelled
// with the address; without a server it is empty.
TEST(ServerHpp, MetricsAreTheCountsOfStatsAsText) {
  Journal journal;
  Server server("127.0.0.1", 0);
  Echo(server, journal, "");
  ASSERT_TRUE(server.Start());
  const std::string address = "127.0.0.1:" + std::to_string(server.LocalPort());
  TestClient client("127.0.0.94", server.LocalPort());
  for (const std::string body : {"ab", "cde"}) {
    client.Send(body);
    EXPECT_EQ(ReadOne(client), body);
  }
  ASSERT_TRUE(WaitUntil([&] { return server.Stats().messages_out == 2; }, 10s));
  const NetServer_Stats stats = server.Stats();
  const std::string text = server.Metrics();
  const struct {
    const char* name;
    std::uint64_t value;
  } samples[] = {{"netserver_clients", stats.clients},
                 {"netserver_messages_in_total", stats.messages_in},
                 {"netserver_bytes_out_total", stats.bytes_out}};
  for (const auto& s : samples) {
    const std::string line = std::string(s.name) + "{address=\"" + address + "\"} " + std::to_string(s.value) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_EQ(stats.bytes_out, 5u);
  EXPECT_EQ(text.back(), '\n');

  Server moved(std::move(server));
  EXPECT_EQ(server.Metrics(), "");  // NOLINT: used after the move on purpose
  EXPECT_NE(moved.Metrics().find("netserver_clients{address=\"" + address + "\"} 1\n"), std::string::npos);
}

// A moved Server keeps its server and its callables with their state; the
// moved-from one has none. Servers kept in a vector survive its growth.
TEST(ServerHpp, MovesKeepTheServerAndTheCallables) {
  Journal journal;
  int messages = 0;  // captured by reference: only the dispatch thread writes it
  Server first("127.0.0.1", 0);
  first.OnConnect([&journal](std::string_view ip) { journal.Add("conn " + std::string(ip)); });
  ASSERT_TRUE(first.Start());
  const unsigned short port = first.LocalPort();

  Server second(std::move(first));
  EXPECT_EQ(first.LocalPort(), 0);  // NOLINT: used after the move on purpose
  EXPECT_EQ(first.LastError(), "the Server was moved from");
  EXPECT_FALSE(first.Start());
  EXPECT_FALSE(first.Disconnect("127.0.0.85"));
  EXPECT_EQ(first.Stats().accepted, 0u);
  first.Stop();
  EXPECT_EQ(second.LocalPort(), port);
  TestClient client("127.0.0.85", port);
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.85"));  // the callable set before the move

  // The vector grows (moving its Servers) before the servers whose
  // callables reach into it start: their threads then see it as it stays.
  std::vector<Server> servers;
  for (int i = 0; i < 4; ++i) {
    servers.emplace_back("127.0.0.1", 0);
    servers.back().OnMessage([&messages, &servers, i](std::string_view ip, std::string_view data) {
      ++messages;
      servers[static_cast<std::size_t>(i)].Write(ip, data);
    });
  }
  servers.push_back(std::move(second));  // started: its callable holds no reference into the vector
  for (std::size_t i = 0; i + 1 < servers.size(); ++i) ASSERT_TRUE(servers[i].Start()) << i;
  for (std::size_t i = 0; i + 1 < servers.size(); ++i) {
    TestClient c("127.0.0." + std::to_string(86 + i), servers[i].LocalPort());
    c.Send("ping");
    EXPECT_EQ(ReadOne(c), "ping") << i;
  }
  EXPECT_EQ(messages, 4);
  EXPECT_EQ(servers.back().Write("127.0.0.85", "still"), WriteResult::Queued);
  EXPECT_EQ(ReadOne(client), "still");

  Server assigned("127.0.0.1", 0);
  assigned = std::move(servers.back());  // its own server goes, the moved one comes
  EXPECT_EQ(assigned.LocalPort(), port);
  EXPECT_EQ(assigned.Write("127.0.0.85", "again"), WriteResult::Queued);
  EXPECT_EQ(ReadOne(client), "again");
}

// Options reach the library; a refused one makes Start fail and says which.
TEST(ServerHpp, OptionsApplyAndARefusedOneStopsStart) {
  Journal journal;
  netserver::Options options;
  options.maxClients = 1;
  options.idleTimeout = 30s;
  Server server("127.0.0.1", 0, options);
  Echo(server, journal, "");
  ASSERT_TRUE(server.Start()) << server.LastError();
  TestClient one("127.0.0.90", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.90"));
  TestClient two("127.0.0.91", server.LocalPort());
  EXPECT_TRUE(two.SeesClose());  // beyond the cap
  // Counted as the connection is closed, perhaps just after the client saw it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.Stats().closed_refused == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.Stats().closed_refused, 1u);

  netserver::Options bad;
  bad.totalOutboundBytes = 0;
  Server refused("127.0.0.1", 0, bad);
  EXPECT_FALSE(refused.Start());
  EXPECT_NE(refused.LastError().find("Options::totalOutboundBytes"), std::string::npos) << refused.LastError();
}

// Every member of Options reaches the library: a value in range is taken
// (Start succeeds), one out of range makes Start fail with a reason that
// names the member, what it takes and the value given. A byte bound above
// what the C interface carries (SIZE_MAX on 64-bit) is out of range, and
// said so rather than read as a negative number.
TEST(ServerHpp, EachOptionIsTakenInRangeAndRefusedOutsideWithItsReason) {
  using std::chrono::seconds;
  using Set = void (*)(netserver::Options&);
  const bool wideSize = static_cast<unsigned long long>(SIZE_MAX) > static_cast<unsigned long long>(LLONG_MAX);
  const struct {
    const char* name;
    Set set;
    bool taken;
    std::vector<std::string> words;  // in the reason, when refused
  } cases[] = {
      {"maxClients 0", [](netserver::Options& o) { o.maxClients = 0; }, true, {}},
      {"maxClients UINT_MAX", [](netserver::Options& o) { o.maxClients = UINT_MAX; }, true, {}},
      {"idleTimeout 0", [](netserver::Options& o) { o.idleTimeout = seconds(0); }, true, {}},
      {"idleTimeout ten years", [](netserver::Options& o) { o.idleTimeout = seconds(316224000); }, true, {}},
      {"idleTimeout -1",
       [](netserver::Options& o) { o.idleTimeout = seconds(-1); },
       false,
       {"Options::idleTimeout: ", "0 (none) to 316224000 seconds", "not -1"}},
      {"frameTimeout above ten years",
       [](netserver::Options& o) { o.frameTimeout = seconds(316224001); },
       false,
       {"Options::frameTimeout: ", "0 (none) to 316224000 seconds", "not 316224001"}},
      {"clientOutboundBytes 1", [](netserver::Options& o) { o.clientOutboundBytes = 1; }, true, {}},
      {"clientOutboundBytes 0",
       [](netserver::Options& o) { o.clientOutboundBytes = 0; },
       false,
       {"Options::clientOutboundBytes: ", "takes 1 to ", "not 0"}},
      // 64-bit: above LLONG_MAX, refused by the face; 32-bit: the whole
      // address space, taken.
      {"clientOutboundBytes SIZE_MAX",
       [](netserver::Options& o) { o.clientOutboundBytes = SIZE_MAX; },
       !wideSize,
       {"Options::clientOutboundBytes: ", "takes 1 to 9223372036854775807 bytes", "not 18446744073709551615"}},
      {"totalOutboundBytes 0",
       [](netserver::Options& o) { o.totalOutboundBytes = 0; },
       false,
       {"Options::totalOutboundBytes: ", "takes 1 to ", "not 0"}},
      {"outboundFull Refuse",
       [](netserver::Options& o) { o.outboundFull = netserver::OutboundFull::Refuse; },
       true,
       {}},
      {"outboundFull 2",
       [](netserver::Options& o) { o.outboundFull = static_cast<netserver::OutboundFull>(2); },
       false,
       {"Options::outboundFull: ", "NETSERVER_OUTBOUND_GIVE_WAY (0) or NETSERVER_OUTBOUND_REFUSE (1)", "not 2"}},
      {"deliverShort", [](netserver::Options& o) { o.deliverShort = true; }, true, {}},
      {"clientNames IpPort", [](netserver::Options& o) { o.clientNames = netserver::ClientNames::IpPort; }, true, {}},
      {"clientNames 7",
       [](netserver::Options& o) { o.clientNames = static_cast<netserver::ClientNames>(7); },
       false,
       {"Options::clientNames: ", "NETSERVER_CLIENT_NAMES_IP (0) or NETSERVER_CLIENT_NAMES_IP_PORT (1)", "not 7"}},
      {"duplicate Replace", [](netserver::Options& o) { o.duplicate = netserver::Duplicate::Replace; }, true, {}},
      {"duplicate -1",
       [](netserver::Options& o) { o.duplicate = static_cast<netserver::Duplicate>(-1); },
       false,
       {"Options::duplicate: ", "NETSERVER_DUPLICATE_REFUSE (0) or NETSERVER_DUPLICATE_REPLACE (1)", "not -1"}},
      {"keepAlive 1 s", [](netserver::Options& o) { o.keepAlive = seconds(1); }, true, {}},
      {"keepAlive 3600 s", [](netserver::Options& o) { o.keepAlive = seconds(3600); }, true, {}},
      {"keepAlive 0",
       [](netserver::Options& o) { o.keepAlive = seconds(0); },
       false,
       {"Options::keepAlive: ", "1 to 3600 seconds", "not 0"}},
      {"keepAlive 3601",
       [](netserver::Options& o) { o.keepAlive = seconds(3601); },
       false,
       {"Options::keepAlive: ", "1 to 3600 seconds", "not 3601"}},
      {"proxyProtocol list", [](netserver::Options& o) { o.proxyProtocol = "127.0.0.1, 10.0.0.0/8, ::1"; }, true, {}},
      {"proxyProtocol none", [](netserver::Options& o) { o.proxyProtocol = ""; }, true, {}},
      {"proxyProtocol not a list",
       [](netserver::Options& o) { o.proxyProtocol = "balancer"; },
       false,
       {"Options::proxyProtocol: ", "balancer", "comma-separated list"}},
      {"proxyProtocol with a zero byte",
       [](netserver::Options& o) { o.proxyProtocol = std::string("127.0.0.1\0, 10.0.0.1", 20); },
       false,
       {"Options::proxyProtocol: ", "zero byte"}},
      // The first refusal is the one told.
      {"two refused",
       [](netserver::Options& o) {
         o.keepAlive = seconds(0);
         o.frameTimeout = seconds(-2);
       },
       false,
       {"Options::frameTimeout: ", "not -2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netserver::Options options;
    c.set(options);
    Server server("127.0.0.1", 0, options);
    EXPECT_EQ(server.Start(), c.taken) << server.LastError();
    const std::string reason = server.LastError();
    if (c.taken) {
      EXPECT_EQ(reason, "");
      continue;
    }
    for (const std::string& word : c.words) EXPECT_NE(reason.find(word), std::string::npos) << reason;
    EXPECT_EQ(reason.find("negative"), std::string::npos) << reason;
    EXPECT_EQ(server.Start(), false);  // refused for good
    EXPECT_EQ(server.LastError(), reason);
  }
}

// Start after Stop says so, not that memory ran out: after a run, and
// before any.
TEST(ServerHpp, StartAfterStopSaysTheServerWasStopped) {
  for (const bool ranFirst : {true, false}) {
    SCOPED_TRACE(ranFirst ? "stopped after it ran" : "stopped before Start");
    Server server("127.0.0.1", 0);
    if (ranFirst) {
      ASSERT_TRUE(server.Start()) << server.LastError();
    }
    server.Stop();
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.LastError(), "the server was stopped; a stopped server cannot be started again");
  }
}

// The version of the library is the headers' here; UDP broadcasting is
// refused without InitUdp and after Stop (what is sent is tested inside a
// network namespace, server_hpp_udp_test).
TEST(ServerHpp, VersionAndUdpRefusals) {
  EXPECT_EQ(netserver::LibraryVersion(), netserver::kHeaderVersion);
  EXPECT_EQ(netserver::kHeaderVersion, static_cast<unsigned>(NETSERVER_VERSION));

  Server server("127.0.0.1", 0);
  EXPECT_FALSE(server.UdpBroadcast("no InitUdp"));
  server.Stop();
  EXPECT_FALSE(server.InitUdp(40003));
  EXPECT_NE(server.LastError().find("stopped"), std::string::npos) << server.LastError();
  EXPECT_FALSE(server.UdpBroadcast("after Stop"));
  Server moved(std::move(server));
  EXPECT_FALSE(server.InitUdp(40003));  // NOLINT: used after the move on purpose
  EXPECT_FALSE(server.UdpBroadcast("moved from"));
}

// Callables that throw: the exception stays in the Server, and the server
// goes on serving.
TEST(ServerHpp, ACallableThatThrowsLeavesTheServerServing) {
  Journal journal;
  Server server("127.0.0.1", 0);
  server.OnConnect([&journal](std::string_view ip) {
    journal.Add("conn " + std::string(ip));
    throw std::runtime_error("from OnConnect");
  });
  server.OnDisconnect([&journal](std::string_view ip) {
    journal.Add("disconn " + std::string(ip));
    throw 42;  // not even a std::exception
  });
  server.OnMessage([&](std::string_view ip, std::string_view data) {
    journal.Add("recv " + std::string(data));
    if (data == "throw") throw std::runtime_error("from OnMessage");
    server.Write(ip, data);
  });
  ASSERT_TRUE(server.Start());
  {
    TestClient client("127.0.0.92", server.LocalPort());
    client.Send("throw");
    client.Send("after");
    EXPECT_EQ(ReadOne(client), "after");
  }
  ASSERT_TRUE(journal.WaitFor("disconn 127.0.0.92"));
  TestClient next("127.0.0.93", server.LocalPort());
  next.Send("next");
  EXPECT_EQ(ReadOne(next), "next");
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"conn 127.0.0.92", "recv throw", "recv after",
                                                        "disconn 127.0.0.92", "conn 127.0.0.93", "recv next"}));
}

// The Server destroyed inside its own OnMessage: the server stops, the
// client sees its end, and nothing is called any more. Under
// AddressSanitizer the callables freed too early are reported.
TEST(ServerHpp, DestroyedInsideItsOwnCallable) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto journal = std::make_shared<Journal>();
    auto server = std::make_unique<Server>("127.0.0.1", 0);
    std::atomic<bool> destroyed{false};
    server->OnConnect([journal](std::string_view ip) { journal->Add("conn " + std::string(ip)); });
    server->OnMessage([journal, &server, &destroyed](std::string_view, std::string_view data) {
      journal->Add("recv " + std::string(data));
      if (data == "end") {
        server.reset();  // destroys this callable's Server; the callable itself goes once it has returned
        destroyed = true;
      }
    });
    ASSERT_TRUE(server->Start());
    const unsigned short port = server->LocalPort();
    TestClient client("127.0.0." + std::to_string(100 + round), port);
    ASSERT_TRUE(journal->WaitFor("conn 127.0.0." + std::to_string(100 + round)));
    client.Send("end");
    EXPECT_TRUE(client.SeesClose());
    ASSERT_TRUE(journal->WaitFor("recv end"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!destroyed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(destroyed);
    EXPECT_THROW(TestClient("127.0.0.99", port), std::system_error);  // nothing listens any more
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(journal->Events().size(), 2u);
  }
}

// A Server deleted inside a callable of one library thread while a callable
// of the other thread runs and writes through it: the delete waits for that
// callable (not for its own), which meanwhile finds the server stopped.
// Latches fix the order: the writer is running when the delete begins, and
// it writes until the delete has returned (at most 1 s: the delete is to
// wait for it), then once more. A Server freed under the writer is a
// use-after-free, which AddressSanitizer reports; elsewhere the order of
// the two returns tells.
struct DeleteRace {
  bool deleteInMessage = false;  // delete on the dispatch thread, write on the I/O thread; else the other way
  Server* server = nullptr;
  std::string triggerIp;  // the client whose OnConnect writes or deletes
  std::atomic<bool> messageBegan{false};
  std::atomic<bool> writerBegan{false};
  std::atomic<bool> deleting{false};
  std::atomic<bool> deleteReturned{false};
  std::atomic<bool> writerReturned{false};
  std::atomic<bool> writerDoneFirst{false};  // the writer had returned when the delete returned
  std::vector<WriteResult> results;          // the writer's; read once both have returned
};

void RaceWriter(DeleteRace& race, std::string_view ip) {
  race.writerBegan = true;
  WaitUntil([&] { return race.deleting.load(); }, 10s);
  WaitUntil(
      [&] {
        race.results.push_back(race.server->Write(ip, "w"));
        return race.deleteReturned.load();
      },
      1s, 1ms);
  race.results.push_back(race.server->Write(ip, "w"));
  race.writerReturned = true;
}

void RaceDeleter(DeleteRace& race) {
  WaitUntil([&] { return race.writerBegan.load(); }, 10s);
  race.deleting = true;
  delete race.server;
  race.writerDoneFirst = race.writerReturned.load();
  race.deleteReturned = true;
}

TEST(ServerHpp, DeletedInOneCallableWhileTheOtherThreadsCallableWrites) {
  for (const bool deleteInMessage : {true, false}) {
    SCOPED_TRACE(deleteInMessage ? "delete in OnMessage, write in OnConnect"
                                 : "delete in OnConnect, write in OnMessage");
    // Left allocated if the case fails: the callables may still use it.
    DeleteRace& race = *new DeleteRace;
    race.deleteInMessage = deleteInMessage;
    race.triggerIp = deleteInMessage ? "127.0.0.111" : "127.0.0.113";
    race.server = new Server("127.0.0.1", 0);
    race.server->OnConnect([&race](std::string_view ip) {
      if (ip != race.triggerIp) return;
      if (race.deleteInMessage) {
        RaceWriter(race, ip);
      } else {
        RaceDeleter(race);
      }
    });
    race.server->OnMessage([&race](std::string_view ip, std::string_view) {
      race.messageBegan = true;
      if (race.deleteInMessage) {
        RaceDeleter(race);
      } else {
        RaceWriter(race, ip);
      }
    });
    ASSERT_TRUE(race.server->Start()) << race.server->LastError();
    const unsigned short port = race.server->LocalPort();
    TestClient sender(deleteInMessage ? "127.0.0.110" : "127.0.0.112", port);
    sender.Send("go");
    ASSERT_TRUE(WaitUntil([&] { return race.messageBegan.load(); }, 10s)) << "OnMessage never began";
    TestClient trigger(race.triggerIp, port);
    ASSERT_TRUE(WaitUntil([&] { return race.deleteReturned.load() && race.writerReturned.load(); }, 20s));
    EXPECT_TRUE(race.writerDoneFirst) << "the delete returned while the other thread's callable still ran";
    ASSERT_FALSE(race.results.empty());
    EXPECT_EQ(race.results.back(), WriteResult::Stopped);
    EXPECT_TRUE(sender.SeesClose());
    EXPECT_THROW(TestClient("127.0.0.114", port), std::system_error);  // nothing listens any more
    delete &race;
  }
}

}  // namespace
